// A file kept open for appending, for a writer of many small lines (the log): opened once with the
// checks of append_to_private_file, then one write per line. Whether the file's name still names
// the open file is one lstat away, so a file that someone removed, renamed or replaced is noticed
// before the next line and the writer can open the name afresh.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "common/unique_fd.h"
#include "platform/system/private_files.h"

namespace zerny::platform {

class AppendFile {
public:
    AppendFile() = default;

    // Opens `file` for appending (close-on-exec), creating it with mode 0600 when missing; what was
    // open before is closed. A symbolic link, anything but a regular file and a file of another
    // user are refused, as append_to_private_file refuses them; the error's text is why only.
    Status open(const std::filesystem::path& file);
    bool is_open() const { return fd_.valid(); }
    void close();

    // The current size of the open file when `file` still names it (the same file, not a link to
    // it); nothing when it does not (removed, renamed away, replaced, its folder gone) or when
    // nothing is open. One lstat.
    std::optional<std::uintmax_t> size_if_named_by(const std::filesystem::path& file) const;

    // Appends `bytes` with one write at the end of the file, whole or not at all: a write cut short
    // (a full disk) is taken back, since other processes append to the same file and the next line,
    // theirs or ours, would be glued to the piece. The error's text is the system's; nothing open
    // is an error too.
    Status append(std::string_view bytes);

    // Moves the open file from `file` to `rotated` (replacing what is there) when `file` still names
    // it and it holds at least `limit` bytes. Every process appending to it finds it full at about
    // the same moment: the look and the move are one step among them, under an exclusive lock of
    // the open file, so the file that one of them has just moved is never moved again (over the
    // generation it replaced). While another holds that lock, nothing is waited for: the holder
    // moves the file. True when this call moved it. One lstat on the fast path stays the only cost
    // of a line: this is called only at the size limit.
    bool move_aside_if_full(const std::filesystem::path& file, const std::filesystem::path& rotated,
                            std::uintmax_t limit);

private:
    Fd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace zerny::platform
