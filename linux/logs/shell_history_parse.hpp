#pragma once
// Shell history text: the record every recovered shell command travels in,
// the recognition of history files by name, the grammars of the shells'
// history files, and the small text rules the heap scans share (when bytes
// look like a command, trimming, line splitting, printable runs, epoch
// seconds as UTC text, the zsh extended-history line). Pure functions: no
// dump access, no state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct ShellCmd {
    std::string source;    // "<shell>/<file name>" or "<shell>/heap"
    std::uint32_t pid = 0; // 0 for history-file rows
    std::uint32_t uid = 0;
    std::string timestamp; // "%Y-%m-%d %H:%M:%S UTC" or empty
    std::string command;
    std::string note; // begins "high:", "medium:" or "low:"
};

enum class ShellKind : int { Bash = 0, Zsh, Fish, Csh, Ksh, PowerShell, PosixSh, Generic, Unknown };

inline constexpr std::size_t kMaxHistoryRowsPerFile = 5000;

ShellKind shell_kind_from_filename(const std::string& path);

// Appends the rows of one history file (at most `max_rows` accepted rows).
void parse_history_file(ShellKind kind, const std::string& file_name, const std::string& bytes, std::uint32_t pid,
                        std::uint32_t uid, std::vector<ShellCmd>& out, std::size_t max_rows);

// For outside callers holding a history file's name and bytes.
std::vector<ShellCmd> parse_history_bytes(const std::string& path, const std::string& bytes);

bool looks_like_command(std::string_view bytes);
std::string trim(std::string s);
std::string path_basename(const std::string& path);
bool contains_icase(std::string_view haystack, std::string_view needle);
std::vector<std::string> split_lines(std::string_view text);
std::vector<std::string> extract_printable_strings(std::string_view bytes, std::size_t min_len);
std::string iso_from_epoch_string(const std::string& text);
bool parse_zsh_extended(const std::string& line, std::string& timestamp, std::string& command);

// Printable runs of a byte stream fed in pieces, with the rule of
// extract_printable_strings: a run is cut at 4097 bytes, kept when it has at
// least the minimum length.
class PrintableRuns {
public:
    explicit PrintableRuns(std::size_t min_len) : min_len_(min_len) {}
    template <typename Sink>
    void feed(const std::uint8_t* data, std::size_t n, Sink&& sink)
    {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t c = data[i];
            if ((c >= 0x20 && c <= 0x7e) || c == 0x09) {
                run_.push_back(static_cast<char>(c));
                if (run_.size() == kPiece) {
                    sink(run_);
                    run_.clear();
                }
            } else {
                flush(sink);
            }
        }
    }
    template <typename Sink>
    void flush(Sink&& sink)
    {
        if (!run_.empty() && run_.size() >= min_len_)
            sink(run_);
        run_.clear();
    }

private:
    static constexpr std::size_t kPiece = 4097;
    std::size_t min_len_;
    std::string run_;
};

} // namespace orvik::linux
