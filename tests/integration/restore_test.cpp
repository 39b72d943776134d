// SPDX-License-Identifier: Apache-2.0
// Restores over existing files, as root and as another user, against the
// scripted server: a restored file keeps everything the file it replaces
// carried besides its content (owner, group, mode, links, ACLs, extended
// attributes), and a restore that fails, is killed, is raced or cannot keep
// them leaves the old file as it was (or the new one whole), nothing else
// changed.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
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

// This test process's own mount namespace, so that what the tests mount
// goes with it.
bool private_mounts() {
    static const bool ok =
        unshare(CLONE_NEWNS) == 0 && mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0;
    return ok;
}

// A file system mounted on dir for the guard's lifetime; how is what mount(8)
// is given before the directory.
class Mounted {
  public:
    Mounted(const std::string &dir, const std::string &how) : dir_(dir) {
        ok_ = private_mounts() && std::system(("mount " + how + " '" + dir + "' 2>/dev/null").c_str()) == 0;
    }
    ~Mounted() {
        if (ok_) umount2(dir_.c_str(), MNT_DETACH);
    }
    Mounted(const Mounted &) = delete;
    Mounted &operator=(const Mounted &) = delete;
    bool ok() const { return ok_; }

  private:
    std::string dir_;
    bool ok_ = false;
};

// Waits until the server has been asked for a file.
void wait_for_retr(const testsrv::ScriptedServer &server) {
    for (int i = 0; i < 500; ++i) {
        for (const auto &line : server.command_lines()) {
            if (line.rfind("RETR ", 0) == 0) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool has_line(const std::vector<std::string> &lines, const std::string &text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&text](const std::string &l) { return l.find(text) != std::string::npos; });
}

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
    // Starts fn in a child process, which exits with its code.
    static pid_t fork_child(const std::function<int()> &fn) {
        pid_t pid = fork();
        if (pid == 0) {
            int code = fn();
            _exit(code == 1000 ? 100 : code >= 0 && code < 100 ? code : 101);
        }
        return pid;
    }
    // The code fork_child's child returned; -1 when it did not exit.
    static int child_result(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status)) return -1;
        int code = WEXITSTATUS(status);
        return code == 100 ? 1000 : code == 101 ? -101 : code;
    }
    // A download in a child process with its own plug-in; its record's code.
    pid_t fork_download(const std::string &remote, const std::string &local, const std::string &tmpdir = "") {
        return fork_child([this, remote, local, tmpdir] {
            if (!tmpdir.empty()) setenv("TMPDIR", tmpdir.c_str(), 1);
            host::Plugin plugin(auth_);
            host::Session session(plugin);
            return session.download(remote, local).code;
        });
    }
    // A download through a plug-in set up as root and then run as nobody,
    // in a child process; its record's code.
    int download_as_nobody(const std::string &remote, const std::string &local) {
        return child_result(fork_child([this, remote, local] {
            host::Plugin plugin(auth_);  // opens the root-owned log first
            if (setgroups(0, nullptr) != 0 || setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
                setresuid(kNobody, kNobody, kNobody) != 0) {
                return 99;
            }
            host::Session session(plugin);
            return session.download(remote, local).code;
        }));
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

// The copy into a file with several links begins only once it is sure to
// fit: on ext2, which cannot reserve space, and on a nearly full tmpfs.
TEST_F(Restore, InPlaceCopyOnAFullDisk) {
    const std::string content = fsu::pattern(3 << 20, 7);
    fsu::write(server_->root() + "/big.bin", content);
    const struct {
        const char *what;
        bool ext2;
        size_t spare;  // free beyond the temporary file
        bool fits;
    } cases[] = {
        {"ext2, room for the copy", true, 2 << 20, true},
        {"ext2, room for the temporary file only", true, 512 << 10, false},
        {"tmpfs, room for the temporary file only", false, 512 << 10, false},
    };
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = local_.file("disk" + std::to_string(n++));
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        std::string how = "-t tmpfs -o size=8m tmpfs";
        if (c.ext2) {
            ASSERT_EQ(0, std::system(("mkfs.ext2 -q -F -b 1024 -m 0 '" + dir + ".img' 8192 >/dev/null").c_str()));
            how = "-o loop '" + dir + ".img'";
        }
        Mounted disk(dir, how);
        if (!disk.ok()) GTEST_SKIP() << "cannot mount " << how;
        const std::string old = fsu::pattern(2 << 20, 3);
        fsu::write(dir + "/target", old);
        ASSERT_EQ(0, link((dir + "/target").c_str(), (dir + "/other").c_str()));
        struct statvfs vfs {};
        ASSERT_EQ(0, statvfs(dir.c_str(), &vfs));
        size_t avail = vfs.f_bavail * vfs.f_frsize;
        ASSERT_GT(avail, content.size() + c.spare);
        fsu::write(dir + "/filler", std::string(avail - content.size() - c.spare, 'f'));
        std::vector<std::string> names = fsu::entries(dir);

        host::Result r = session.download("big.bin", dir + "/target");
        const std::string &expected = c.fits ? content : old;
        EXPECT_EQ(c.fits ? 0 : 1000, r.code) << r.msg;
        EXPECT_TRUE(fsu::read(dir + "/target") == expected);
        EXPECT_TRUE(fsu::read(dir + "/other") == expected);
        EXPECT_EQ(names, fsu::entries(dir));
    }
}

// A restore killed while it copies into the target leaves the complete new
// content under the name its log line gives: beside the target, or in
// $TMPDIR where the target's directory takes no new file.
TEST_F(Restore, KilledDuringTheCopy) {
    const std::string content = fsu::pattern(64 << 20, 9);
    fsu::write(server_->root() + "/huge.bin", content);
    for (bool fixed_dir : {false, true}) {
        SCOPED_TRACE(fixed_dir ? "directory that takes no new file" : "second hard link");
        testlog::FixedLogWatch log;
        std::string dir_name = fixed_dir ? "fixed" : "linked";
        std::string target = target_in(dir_name);
        std::string dir = local_.file(dir_name), tmpdir = dir + "-tmp";
        ASSERT_EQ(0, mkdir(tmpdir.c_str(), 0700));
        if (!fixed_dir) {
            ASSERT_EQ(0, link(target.c_str(), (dir + "/other").c_str()));
        }
        std::vector<std::string> names = fsu::entries(dir);
        {
            std::unique_ptr<Immutable> frozen;
            if (fixed_dir && !(frozen = std::make_unique<Immutable>(dir))->ok()) GTEST_SKIP() << "no immutable flag";
            pid_t child = fork_download("huge.bin", target, tmpdir);
            // Killed the moment the target starts to change.
            struct stat st {};
            bool ended = false;
            while (stat(target.c_str(), &st) == 0 && st.st_size == 11 &&
                   !(ended = waitpid(child, nullptr, WNOHANG) == child)) {
            }
            if (!ended) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
        }
        const std::string marker = " is kept whole in ";
        std::string kept;
        for (const auto &line : log.lines()) {
            size_t at = line.find(marker);
            if (at != std::string::npos) kept = line.substr(at + marker.size(), line.find(" until") - at - marker.size());
        }
        ASSERT_FALSE(kept.empty()) << "no log line names the complete new content";
        EXPECT_EQ(fixed_dir ? tmpdir : dir, kept.substr(0, kept.rfind('/')));
        std::string now = fsu::read(target);
        if (now != content) {
            EXPECT_TRUE(fsu::read(kept) == content) << "neither the target nor " << kept << " holds it whole";
        }
        unlink(kept.c_str());
        EXPECT_EQ(names, fsu::entries(dir));
        EXPECT_THAT(fsu::entries(tmpdir), ElementsAre());
    }
}

// Another program renames its own file over the target during the download:
// the restore fails and leaves that file alone, by rename or by copy alike.
TEST_F(Restore, TargetReplacedDuringTheDownload) {
    serve("slow.bin");
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "copied in place" : "renamed");
        server_->set_faults(R"({"end_reply": {"delay": 1, "cmds": ["RETR"]}})");
        server_->clear_commands();
        std::string dir_name = linked ? "replaced-linked" : "replaced";
        std::string target = target_in(dir_name);
        std::string dir = local_.file(dir_name);
        if (linked) {
            ASSERT_EQ(0, link(target.c_str(), (dir + "/other").c_str()));
        }
        fsu::write(dir + "/theirs", "their content");
        std::thread other([&] {
            wait_for_retr(*server_);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            rename((dir + "/theirs").c_str(), target.c_str());
        });
        host::Result r = session.download("slow.bin", target);
        other.join();
        EXPECT_EQ(1000, r.code);
        EXPECT_TRUE(fsu::read(target) == "their content");
        if (linked) {
            EXPECT_EQ("old content", fsu::read(dir + "/other"));
        }
        std::vector<std::string> names {"target"};
        if (linked) names.insert(names.begin(), "other");
        EXPECT_EQ(names, fsu::entries(dir));
        EXPECT_TRUE(has_line(log_.lines(), "replaced or removed by another program during the download (" + target));
    }
}

// Restores of one file with several links copy one after the other, each
// whole: a copy waits while another holds the target's lock.
TEST_F(Restore, RestoresOfOneFileAtOnce) {
    std::string target = target_in("locked");
    ASSERT_EQ(0, link(target.c_str(), local_.file("locked/other").c_str()));
    std::string content = serve("locked.bin");
    // Locked after the fork, which would share the lock, and well before the
    // download ends.
    server_->set_faults(R"({"end_reply": {"delay": 1, "cmds": ["RETR"]}})");
    pid_t child = fork_download("locked.bin", target);
    int holder = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(0, flock(holder, LOCK_EX));
    wait_for_retr(*server_);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(fsu::read(target) == "old content") << "copied while the lock was held";
    close(holder);
    EXPECT_EQ(0, child_result(child));
    EXPECT_TRUE(fsu::read(target) == content);

    // Two at once, their commits lined up by the late end of the transfers.
    const std::string a = fsu::pattern(64 << 20, 1), b = fsu::pattern(64 << 20, 2);
    fsu::write(server_->root() + "/a.bin", a);
    fsu::write(server_->root() + "/b.bin", b);
    pid_t first = fork_download("a.bin", target), second = fork_download("b.bin", target);
    int first_code = child_result(first), second_code = child_result(second);
    std::string now = fsu::read(target);
    EXPECT_TRUE((first_code == 0 && now == a) || (second_code == 0 && now == b))
        << "codes " << first_code << " and " << second_code << ", content " << (now == a ? "a" : now == b ? "b" : "mixed");
    EXPECT_TRUE(fsu::read(local_.file("locked/other")) == now);
    EXPECT_THAT(fsu::entries(local_.file("locked")), ElementsAre("other", "target"));
}

// Root follows a link in the target's place only where that cannot cross
// owners: the owner of a home directory cannot turn a restore onto another
// user's file, nor make it create one where that user could not.
TEST_F(Restore, LinksFollowedOnlyWithinOneOwner) {
    std::string content = serve("dotfile.bin");
    constexpr uid_t kNone = ~0u;
    const struct {
        const char *what;
        std::vector<uid_t> links;  // owners of the links from the target's name on
        uid_t file_owner;          // of what they lead to; kNone: nothing there
        bool followed;
    } cases[] = {
        {"user's link to root's file", {kNobody}, 0, false},
        {"user's link to the user's file", {kNobody}, kNobody, true},
        {"root's link to the user's file", {0}, kNobody, true},
        {"user's dangling link", {kNobody}, kNone, false},
        {"root's dangling link", {0}, kNone, true},
        {"root's link to a user's link to root's file", {0, kNobody}, 0, false},
    };
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string top = local_.file("links" + std::to_string(n++)), home = top + "/home";
        ASSERT_EQ(0, mkdir(top.c_str(), 0755));
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
        ASSERT_EQ(0, chown(home.c_str(), kNobody, kNogroup));
        std::string file = top + "/secret.conf";
        if (c.file_owner != kNone) {
            fsu::write(file, "secret");
            ASSERT_EQ(0, chown(file.c_str(), c.file_owner, kNogroup));
            chmod(file.c_str(), 0600);
        }
        for (size_t i = 0; i < c.links.size(); ++i) {
            std::string name = home + "/.bashrc" + std::to_string(i);
            std::string to = i + 1 < c.links.size() ? ".bashrc" + std::to_string(i + 1) : "../secret.conf";
            ASSERT_EQ(0, symlink(to.c_str(), name.c_str()));
            ASSERT_EQ(0, lchown(name.c_str(), c.links[i], kNogroup));
        }
        std::string target = home + "/.bashrc0";
        host::Result r = session.download("dotfile.bin", target);
        if (c.followed) {
            EXPECT_EQ(0, r.code) << r.msg;
            EXPECT_TRUE(fsu::read(file) == content);
        } else {
            EXPECT_EQ(1000, r.code);
            EXPECT_TRUE(fsu::read(file) == (c.file_owner == kNone ? "" : "secret"));
            EXPECT_EQ(c.file_owner != kNone, fsu::exists(file));
            EXPECT_TRUE(has_line(log_.lines(), "refusing to follow the link "));
        }
        struct stat st {};
        EXPECT_TRUE(lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the link stays a link";
        EXPECT_EQ(c.links.size(), fsu::entries(home).size());
    }
}

// A download through a dangling link creates the file it names only once
// complete.
TEST_F(Restore, DanglingLink) {
    const std::string content = fsu::pattern(100000, 5);
    fsu::write(server_->root() + "/half.bin", content);
    ASSERT_EQ(0, symlink("restored.bin", local_.file("link").c_str()));
    server_->set_faults(R"({"drop_data_after": {"bytes": 50000, "cmds": ["RETR"]}})");
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    host::Result r = session.download("half.bin", local_.file("link"));
    EXPECT_EQ(18, r.code) << r.msg;
    EXPECT_THAT(local_.entries(), ElementsAre("link"));

    server_->clear_faults();
    r = session.download("half.bin", local_.file("link"));
    EXPECT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(local_.file("restored.bin")) == content);
    EXPECT_THAT(local_.entries(), ElementsAre("link", "restored.bin"));
}

// A host killed during the transfer leaves nothing beside the target.
TEST_F(Restore, KilledDuringTheDownloadLeavesNothing) {
    serve("cut.bin");
    server_->set_faults(R"({"throttle": {"bytes_per_sec": 100000, "cmds": ["RETR"]}})");
    std::string target = target_in("killed");
    pid_t child = fork_download("cut.bin", target);
    wait_for_retr(*server_);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child, SIGKILL);
    EXPECT_EQ(-1, child_result(child));
    EXPECT_EQ("old content", fsu::read(target));
    EXPECT_THAT(fsu::entries(local_.file("killed")), ElementsAre("target"));
}

}  // namespace
