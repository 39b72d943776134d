// Text for people and JSON for scripts.
#ifndef FTPD_TOOL_REPORT_H
#define FTPD_TOOL_REPORT_H

#include <string>
#include <vector>

namespace ftpd {

// Short meaning of a result code: the plug-in's own codes, libcurl codes
// (1..99) and FTP reply codes (100..599).
std::string code_meaning(int code);

// "code 550 (FTP reply: ...) - Error response"; the message part is left
// out when empty.
std::string describe_code(int code, const std::string &message);

// A JSON string literal, quotes included. Invalid UTF-8 becomes U+FFFD so
// that strict parsers accept the output.
std::string json_string(const std::string &text);
std::string json_string_array(const std::vector<std::string> &items);

// Builds one JSON object, keys in insertion order.
class JsonObject {
public:
    JsonObject &str(const std::string &key, const std::string &value);
    JsonObject &num(const std::string &key, long long value);
    JsonObject &boolean(const std::string &key, bool value);
    JsonObject &null(const std::string &key);
    JsonObject &raw(const std::string &key, const std::string &json);
    // Appends the members of `other` (keys already present are skipped).
    JsonObject &merge(const JsonObject &other);
    bool has(const std::string &key) const;
    std::string text() const;

private:
    void key(const std::string &k);
    std::vector<std::pair<std::string, std::string>> members_;  // key, JSON value
};

// Splits listing text into names: one per line, CR dropped, empty lines skipped.
std::vector<std::string> split_names(const std::string &listing);

}  // namespace ftpd

#endif
