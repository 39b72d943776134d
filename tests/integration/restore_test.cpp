// Restores over existing files, as root and as another user, against the
// scripted server: a restored file keeps everything the file it replaces
// carried besides its content (owner, group, mode, links, ACLs, extended
// attributes), and a restore that fails or cannot keep them leaves the old
// file as it was.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fs_util.h"
#include "log_capture.h"
#include "plugin_host.h"
#include "scripted_suite.h"
#include "test_servers.h"

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// What a file carries besides its content.
struct Meta {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    nlink_t nlink = 0;
    std::map<std::string, std::string> xattrs;
    bool operator==(const Meta &o) const {
        return uid == o.uid && gid == o.gid && mode == o.mode && nlink == o.nlink && xattrs == o.xattrs;
    }
};

std::ostream &operator<<(std::ostream &out, const Meta &m) {
    out << "uid " << m.uid << " gid " << m.gid << " mode " << std::oct << m.mode << std::dec << " links " << m.nlink;
    for (const auto &x : m.xattrs) out << " " << x.first << "(" << x.second.size() << " bytes)";
    return out;
}

Meta meta_of(const std::string &path) {
    Meta m;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return m;
    m.uid = st.st_uid;
    m.gid = st.st_gid;
    m.mode = st.st_mode & 07777;
    m.nlink = st.st_nlink;
    char names[4096];
    ssize_t len = listxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < len; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        ssize_t n = getxattr(path.c_str(), names + at, value, sizeof value);
        m.xattrs[names + at] = std::string(value, static_cast<size_t>(n > 0 ? n : 0));
    }
    return m;
}

ino_t inode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A POSIX ACL as the kernel stores it in system.posix_acl_*: a version, then
// (tag, permissions, id) entries ordered by tag and id.
std::string acl(std::initializer_list<std::array<uint32_t, 3>> entries) {
    std::string out;
    auto put = [&out](uint32_t v, size_t bytes) { out.append(reinterpret_cast<const char *>(&v), bytes); };
    put(2, 4);
    for (const auto &e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[2], 4);
    }
    return out;
}
constexpr uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20, kNoId = ~0u;

void set_xattr(const std::string &path, const char *name, const std::string &value) {
    ASSERT_EQ(0, setxattr(path.c_str(), name, value.data(), value.size(), 0)) << name << ": " << std::strerror(errno);
}

// Sets the immutable flag on a directory for the guard's lifetime: not even
// root can add a file to it then.
class Immutable {
  public:
    explicit Immutable(const std::string &dir) : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
        int flags = 0;
        ok_ = fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
              (flags |= FS_IMMUTABLE_FL, ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
    }
    ~Immutable() {
        int flags = 0;
        if (ok_ && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) close(fd_);
    }
    Immutable(const Immutable &) = delete;
    Immutable &operator=(const Immutable &) = delete;
    bool ok() const { return ok_; }

  private:
    int fd_;
    bool ok_ = false;
};

class Restore : public ScriptedSuite {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "restores of other users' files need root";
        ScriptedSuite::SetUp();
        chmod(local_.path().c_str(), 0755);  // other users reach their files in it
    }

    // A fresh directory of local_ with target holding the old content.
    std::string target_in(const std::string &dir_name) {
        std::string dir = local_.file(dir_name);
        EXPECT_EQ(0, mkdir(dir.c_str(), 0777));
        chmod(dir.c_str(), 0777);
        fsu::write(dir + "/target", "old content");
        return dir + "/target";
    }
    // The new content, on the server under name.
    std::string serve(const std::string &name) {
        std::string content = fsu::pattern(200003, static_cast<unsigned>(name.size()));
        fsu::write(server_->root() + "/" + name, content);
        return content;
    }
    // A download through a plug-in set up as root and then run as nobody,
    // in a child process; its record's code.
    int download_as_nobody(const std::string &remote, const std::string &local) {
        pid_t pid = fork();
        if (pid == 0) {
            host::Plugin plugin(auth_);  // opens the root-owned log first
            if (setgroups(0, nullptr) != 0 || setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
                setresuid(kNobody, kNobody, kNobody) != 0) {
                _exit(99);
            }
            host::Session session(plugin);
            int code = session.download(remote, local).code;
            _exit(code == 0 ? 0 : code == 1000 ? 10 : 20);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status)) return -1;
        switch (WEXITSTATUS(status)) {
            case 0: return 0;
            case 10: return 1000;
            default: return -WEXITSTATUS(status);
        }
    }
};

TEST_F(Restore, KeepsWhatTheReplacedFileCarried) {
    const std::string access_acl = acl({{kUserObj, 6, kNoId}, {kUser, 6, kNobody}, {kGroupObj, 4, kNoId},
                                        {kMask, 6, kNoId}, {kOther, 4, kNoId}});
    const struct {
        const char *what;
        std::function<void(const std::string &dir, const std::string &target)> setup;
    } cases[] = {
        {"another owner", [](const std::string &, const std::string &t) {
             ASSERT_EQ(0, chown(t.c_str(), kNobody, kNogroup));
             chmod(t.c_str(), 0640);
         }},
        // Set-id bits stay only because the owner does.
        {"set-user-id file of another owner", [](const std::string &, const std::string &t) {
             ASSERT_EQ(0, chown(t.c_str(), kNobody, kNogroup));
             chmod(t.c_str(), 04755);
         }},
        {"set-group-id file", [](const std::string &, const std::string &t) {
             ASSERT_EQ(0, chown(t.c_str(), 0, kNogroup));
             chmod(t.c_str(), 02750);
         }},
        {"second hard link", [](const std::string &d, const std::string &t) {
             ASSERT_EQ(0, link(t.c_str(), (d + "/other name").c_str()));
         }},
        {"access ACL", [&](const std::string &, const std::string &t) {
             set_xattr(t, "system.posix_acl_access", access_acl);
         }},
        {"extended attributes", [](const std::string &, const std::string &t) {
             set_xattr(t, "user.origin", "host-a");
             set_xattr(t, "trusted.label", std::string("\x00\x01\xff", 3));
         }},
        // A new file in this directory would inherit an ACL the old one lacks.
        {"directory with a default ACL", [](const std::string &d, const std::string &) {
             set_xattr(d, "system.posix_acl_default",
                       acl({{kUserObj, 7, kNoId}, {kUser, 7, kNobody}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId},
                            {kOther, 5, kNoId}}));
         }},
    };
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir_name = "case" + std::to_string(n++);
        std::string target = target_in(dir_name);
        c.setup(local_.file(dir_name), target);
        std::vector<std::string> names = fsu::entries(local_.file(dir_name));
        Meta before = meta_of(target);
        std::string content = serve(dir_name + ".bin");

        host::Result r = session.download(dir_name + ".bin", target);
        ASSERT_EQ(0, r.code) << r.msg;
        EXPECT_TRUE(fsu::read(target) == content);
        EXPECT_EQ(before, meta_of(target));
        EXPECT_EQ(names, fsu::entries(local_.file(dir_name)));
    }
    // Both names of the hard link hold the new content.
    EXPECT_TRUE(fsu::read(local_.file("case3/other name")) == fsu::read(local_.file("case3/target")));
}

// Where no file can be added beside the target, the content is copied into it.
TEST_F(Restore, DirectoryThatTakesNoNewFile) {
    std::string target = target_in("fixed");
    ASSERT_EQ(0, chown(target.c_str(), kNobody, kNogroup));
    Meta before = meta_of(target);
    ino_t inode = inode_of(target);
    std::string content = serve("fixed.bin");
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    host::Result r;
    {
        Immutable frozen(local_.file("fixed"));
        if (!frozen.ok()) GTEST_SKIP() << "no immutable flag on this file system";
        r = session.download("fixed.bin", target);
    }
    ASSERT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(target) == content);
    EXPECT_EQ(before, meta_of(target));
    EXPECT_EQ(inode, inode_of(target));
}

// A restore copied in place touches the target only once the download is
// complete: a failed one leaves both names of a hard link as they were.
TEST_F(Restore, FailedRestoreInPlaceKeepsTheOldContent) {
    auth_.retries = 1;
    std::string target = target_in("linked");
    ASSERT_EQ(0, link(target.c_str(), local_.file("linked/other").c_str()));
    serve("linked.bin");
    server_->set_faults(R"({"drop_data_after": {"bytes": 100000, "cmds": ["RETR"]}})");
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    host::Result r = session.download("linked.bin", target);
    EXPECT_NE(0, r.code);
    EXPECT_EQ("old content", fsu::read(target));
    EXPECT_EQ("old content", fsu::read(local_.file("linked/other")));
    EXPECT_THAT(fsu::entries(local_.file("linked")), ElementsAre("other", "target"));
}

// A process that is not root: a directory it cannot write, a file whose owner
// it cannot give, and a file it may not write at all.
TEST_F(Restore, AsAnotherUser) {
    std::string content = serve("user.bin");

    std::string own = target_in("closed");
    ASSERT_EQ(0, chown(own.c_str(), kNobody, kNogroup));
    chmod(local_.file("closed").c_str(), 0755);
    Meta own_before = meta_of(own);
    EXPECT_EQ(0, download_as_nobody("user.bin", own));
    EXPECT_TRUE(fsu::read(own) == content);
    EXPECT_EQ(own_before, meta_of(own));

    std::string shared = target_in("shared");
    ASSERT_EQ(0, chown(shared.c_str(), 0, kNogroup));
    chmod(shared.c_str(), 0664);
    Meta shared_before = meta_of(shared);
    EXPECT_EQ(0, download_as_nobody("user.bin", shared));
    EXPECT_TRUE(fsu::read(shared) == content);
    EXPECT_EQ(shared_before, meta_of(shared)) << "still root's";
    EXPECT_THAT(fsu::entries(local_.file("shared")), ElementsAre("target"));

    std::string foreign = target_in("foreign");
    chmod(foreign.c_str(), 0644);
    EXPECT_EQ(1000, download_as_nobody("user.bin", foreign));
    EXPECT_TRUE(fsu::read(foreign) == "old content");
    EXPECT_EQ(0u, meta_of(foreign).uid);
    EXPECT_THAT(fsu::entries(local_.file("foreign")), ElementsAre("target"));
    EXPECT_THAT(log_.lines(), testing::Contains(HasSubstr("ftp_request_init_download - cannot open the output file "
                                                          "for writing (" + foreign + "): Permission denied")));
}

}  // namespace
