// Publication without replacement: temporary file beside the target, written,
// synchronised, then hard-linked to its final name, which fails if it exists.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "project/os_error.hpp"
#include "project/production.hpp"
#include "project/text.hpp"
#include "project/trace.hpp"

namespace vtr::production {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> TEMP_SEQ{0};

fs::path temporary_path(const fs::path& target, long pid, std::uint64_t seq) {
    fs::path temporary = target;
    temporary.replace_extension(fmt::format("part-{}-{}", pid, seq));
    return temporary;
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(last_os_error());
        }
        if (n == 0) return Err("failed to write whole buffer");
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Status atomic_file(const fs::path& root, std::string_view relative, const WriteStep& write) {
    Result<fs::path> target = safe_parent(root, relative);
    if (!target) return target.failure();
    return atomic_file_at(*target, write);
}

Status atomic_file_at(const fs::path& target, const WriteStep& write, const BeforeLink& before_link) {
    // A name no other publication of any process uses: pid plus our counter.
    const fs::path temporary = temporary_path(target, static_cast<long>(::getpid()), TEMP_SEQ.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return Err(last_os_error());

    // Content, then durability, then the final name; the link is the one step
    // that can lose a race, and losing it leaves the winner's file alone.
    Status status;
    {
        const trace::Span span("write");
        status = write(fd);
    }
    if (status) {
        const trace::Span span("fsync");
        if (::fsync(fd) != 0) status = Err(last_os_error());
    }
    if (status && before_link) status = before_link();
    if (status) {
        const trace::Span span("link");
        if (::link(temporary.c_str(), target.c_str()) != 0) status = Err(last_os_error());
    }

    ::close(fd);
    ::unlink(temporary.c_str());  // a leftover temporary name is harmless; ignore failure
    return status;
}

Status replace_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
    const fs::path temporary = temporary_path(target, static_cast<long>(::getpid()), TEMP_SEQ.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return Err(last_os_error());
    Status status = write_all(fd, bytes);
    if (status && ::fsync(fd) != 0) status = Err(last_os_error());
    if (::close(fd) != 0 && status) status = Err(last_os_error());
    if (status && ::rename(temporary.c_str(), target.c_str()) != 0) status = Err(last_os_error());
    if (!status) ::unlink(temporary.c_str());
    return status;
}

Status publish_bytes(const fs::path& root, std::string_view relative, std::span<const std::uint8_t> bytes) {
    return atomic_file(root, relative, [bytes](int fd) { return write_all(fd, bytes); });
}

Status publish_bytes(const fs::path& root, std::string_view relative, std::string_view bytes) {
    return publish_bytes(root, relative,
                         std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// The first text of the value, key or string, that is not UTF-8.
Status check_utf8_texts(const json::Value& value) {
    if (value.is_string()) return text::check_utf8(value.string);
    for (const json::Value& item : value.items) {
        if (Status st = check_utf8_texts(item); !st) return st;
    }
    for (const json::Member& member : value.members) {
        if (Status st = text::check_utf8(member.key); !st) return st;
        if (Status st = check_utf8_texts(member.value); !st) return st;
    }
    return {};
}

}  // namespace

Status write_json(const fs::path& root, std::string_view relative, const json::Value& value) {
    // A file with such bytes is no JSON any reader accepts.
    if (Status utf8 = check_utf8_texts(value); !utf8) {
        return Err(fmt::format("JSON-tekst is geen UTF-8: {}", utf8.error()));
    }
    const std::string text = json::to_pretty(value);
    return publish_bytes(root, relative, std::string_view(text));
}

BufferedFile::BufferedFile(int fd) : fd_(fd) {}

Status BufferedFile::write(std::span<const std::uint8_t> bytes) {
    // Fill the buffer when the bytes fit, else empty it and pass large writes
    // straight through.
    if (used_ + bytes.size() > kCapacity) {
        if (Status st = flush(); !st) return st;
        if (bytes.size() >= kCapacity) return write_all(fd_, bytes);
    }
    if (!bytes.empty()) std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
}

Status BufferedFile::flush() {
    const std::size_t pending = used_;
    used_ = 0;
    return write_all(fd_, std::span(buffer_.data(), pending));
}

WriteStep hashed_write_step(std::span<const std::uint8_t> bytes, std::optional<std::string>& digest) {
    return [bytes, &digest](int fd) -> Status {
        BufferedFile file(fd);
        digest::Sha256 hasher;
        if (Status st = file.write(bytes); !st) return st;
        hasher.update(bytes);
        if (Status st = file.flush(); !st) return st;
        digest = digest::hex(std::move(hasher).finalize());
        return {};
    };
}

}  // namespace vtr::production
