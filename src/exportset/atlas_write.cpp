// Atlas writing: cells loaded against their journaled digests, atlases
// streamed shelf by shelf into PNGs, trimming and packing, and publication of
// the atlases and the descriptor without replacing a file.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "exportset/atlas.hpp"
#include "exportset/atlas_tasks.hpp"
#include "exportset/resume.hpp"
#include "project/os_error.hpp"
#include "project/text.hpp"
#include "project/trace.hpp"

namespace vtr::atlas {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kCellFileLimit = 8ull * 1024 * 1024;
constexpr std::uint64_t kExistingFileLimit = 4ull * 1024 * 1024 * 1024;
constexpr std::uint32_t kMaxCellSide = 256;
constexpr std::uint32_t kTrimMargin = 2;
constexpr std::uint32_t kProgressEvery = 8;

// The order in which atlases are written and a cell's maps trimmed.
constexpr MapKind kWriteOrder[] = {MapKind::Diffuse, MapKind::Normal, MapKind::Depth, MapKind::Specular};

constexpr char kCancelled[] = "geannuleerd";
constexpr char kViewsMismatch[] = "atlas: rechthoeken passen niet bij de atlas";

void send(const Progress& progress, std::string_view text) {
    if (progress) progress(text);
}

bool cancelled(const AtlasWriteContext& ctx) { return ctx.cancel.load(std::memory_order_relaxed); }

// One rendered frame: row r of the atlas grid is frame_rows(plan)[r].
struct FrameRow {
    std::size_t clip = 0;
    std::uint32_t frame = 0;
};

// Clips in plan order, each clip's frames in order. The caller has checked
// that the frame counts add up within 32 bits.
std::vector<FrameRow> frame_rows(const production::Plan& plan) {
    std::vector<FrameRow> rows;
    for (std::size_t c = 0; c < plan.clips.size(); ++c)
        for (std::uint32_t f = 0; f < plan.clips[c].frames; ++f) rows.push_back({c, f});
    return rows;
}

// How one atlas's pixels are stored.
struct PixelFormat {
    std::uint8_t bit_depth = 8;
    png::ColourType colour_type = png::ColourType::Rgba;
    std::size_t bytes_per_pixel = 4;
    bool srgb = false;
};

Result<PixelFormat> atlas_format(const json::Value& render, MapKind kind) {
    switch (kind) {
    case MapKind::Diffuse: return PixelFormat{8, png::ColourType::Rgba, 4, true};
    case MapKind::Normal:
    case MapKind::Specular: return PixelFormat{8, png::ColourType::Rgba, 4, false};
    case MapKind::Depth: break;
    }
    Result<DepthFormat> depth = DepthFormat::from_doc(render);
    if (!depth) return depth.failure();
    const png::ColourType colour =
        depth->encoding == DepthEncoding::Gray ? png::ColourType::GrayAlpha : png::ColourType::Rgba;
    return PixelFormat{depth->bits, colour, depth->bytes_per_pixel(), false};
}

// The pixel rows a frame row takes in the atlas: its tallest view.
std::uint32_t shelf_height(const std::vector<ViewRect>& row) {
    std::uint32_t shelf = 0;
    for (const ViewRect& v : row)
        if (!v.empty) shelf = std::max(shelf, v.h);
    return shelf;
}

// Every view must lie inside its cell and its atlas row, and the shelves
// inside the atlas, before a single byte is copied.
bool views_fit(const AtlasWriteContext& ctx, const AtlasLayout& layout,
               const std::vector<std::vector<ViewRect>>& views, std::size_t rows) {
    if (views.size() < rows) return false;
    std::uint64_t height = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        if (views[r].size() < COLUMNS) return false;
        for (std::uint32_t k = 0; k < COLUMNS; ++k) {
            const ViewRect& v = views[r][k];
            if (v.empty) continue;
            if (std::uint64_t{v.x} + v.w > layout.width) return false;
            if (std::uint64_t{v.offset[0]} + v.w > ctx.cell_width) return false;
            if (std::uint64_t{v.offset[1]} + v.h > ctx.cell_height) return false;
        }
        height += shelf_height(views[r]);
    }
    return height <= layout.height;
}

bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool regular_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the entry already at folder/name stays: a regular file whose
// digest is `wanted` does; anything else is moved aside first.
Result<bool> keep_or_set_aside(const fs::path& folder, std::string_view name, const std::string& wanted,
                               std::uint32_t attempt) {
    const fs::path path = folder / name;
    if (regular_no_follow(path)) {
        Result<std::string> existing = digest::sha256_file(path, kExistingFileLimit);
        if (existing && *existing == wanted) return true;
    }
    Result<std::string> moved = resume::quarantine(folder, name, path, attempt);
    if (!moved) return moved.failure();
    return false;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Threads for the work that splits over cells: one per core, at most 8.
std::size_t worker_count() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

}  // namespace

void run_tasks(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::vector<std::thread> threads;
    std::vector<std::size_t> inline_tasks;
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            threads.emplace_back(work, i);
        } catch (const std::system_error&) {
            inline_tasks.push_back(i);
        }
    }
    for (std::size_t i : inline_tasks) work(i);
    for (std::thread& t : threads) t.join();
}

// ---- Cells ---------------------------------------------------------------------------

namespace {

// The cell's key: its path in the run as the journal writes it.
Result<std::string> cell_key(const AtlasWriteContext& ctx, std::string_view clip_token, std::uint32_t frame,
                             std::int32_t pitch, std::uint32_t yaw, MapKind kind) {
    Result<fs::path> path =
        production::output_path(ctx.sex, ctx.settype, clip_token, frame, pitch, yaw, map_kind_name(kind));
    if (!path) return path.failure();
    std::string key = path->native();
    if (!text::check_utf8(key)) return Err("ongeldig PNG-pad");
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

// The pixels of a cell's PNG, with the content checks of the map kind.
Result<std::vector<std::uint8_t>> decode_cell(const AtlasWriteContext& ctx, std::string_view key,
                                              std::span<const std::uint8_t> bytes, MapKind kind) {
    if (kind == MapKind::Depth) {
        Result<DepthFormat> format = DepthFormat::from_doc(ctx.render);
        if (!format) return format.failure();
        export_set::ExportResult<std::vector<std::uint8_t>> raw =
            export_set::decode_depth_native(bytes, ctx.cell_width, ctx.cell_height, kMaxCellSide, *format);
        if (!raw) return Err(fmt::format("atlas: {}: {}", key, raw.error().message));
        return std::move(*raw);
    }
    export_set::ExportResult<export_set::MapImage> image =
        export_set::decode_map_sized(bytes, static_cast<std::uint8_t>(kind), ctx.cell_width, ctx.cell_height,
                                     kMaxCellSide, DepthFormat{DepthEncoding::Gray, 16});
    if (!image) return Err(fmt::format("atlas: {}: {}", key, image.error().message));
    auto* rgba = std::get_if<export_set::Rgba8Image>(&*image);
    if (!rgba) return Err("atlas: onverwachte depth");
    return std::move(rgba->bytes);
}

}  // namespace

Result<std::vector<std::uint8_t>> load_cell(const AtlasWriteContext& ctx, std::string_view clip_token,
                                            std::uint32_t frame, std::int32_t pitch, std::uint32_t yaw,
                                            MapKind kind) {
    Result<std::string> key = cell_key(ctx, clip_token, frame, pitch, yaw, kind);
    if (!key) return key.failure();

    const auto expected = ctx.verified.find(*key);
    if (expected == ctx.verified.end()) return Err(fmt::format("atlas: {} ontbreekt in de checksums", *key));

    // The bytes: this attempt's copy in memory, else the run's file; either
    // must still be what the journal recorded.
    std::vector<std::uint8_t> from_disk;
    std::span<const std::uint8_t> bytes;
    if (const auto held = ctx.memory_pngs.find(*key); held != ctx.memory_pngs.end() && held->second) {
        bytes = *held->second;
        if (digest::sha256_hex(bytes) != expected->second)
            return Err(fmt::format("atlas: checksum van {} (geheugen) klopt niet", *key));
    } else {
        const std::optional<fs::path> file = resume::find_cell_file(ctx.run_dir, *key);
        if (!file) return Err(fmt::format("atlas: {} ontbreekt op schijf (checkpoint/legacy)", *key));
        if (export_set::ExportResult<void> safe = export_set::verify_regular_file(*file, ctx.run_dir); !safe)
            return Err(std::move(safe).error().message);
        export_set::ExportResult<std::vector<std::uint8_t>> read =
            export_set::read_bounded_file(*file, kCellFileLimit);
        if (!read) return Err(std::move(read).error().message);
        from_disk = std::move(*read);
        bytes = from_disk;
        if (digest::sha256_hex(bytes) != expected->second)
            return Err(fmt::format("atlas: checksum van {} klopt niet meer", *key));
    }

    return decode_cell(ctx, *key, bytes, kind);
}

// ---- Streaming one atlas ----------------------------------------------------------------

namespace {

// The decoded pixels of the cell in `column` of frame row `row` of one map
// kind, as load_cell gives them.
using CellSource = std::function<Result<std::vector<std::uint8_t>>(std::size_t row, std::uint32_t column, MapKind kind)>;

// encode_atlas with its cells from `cells`.
Status encode_atlas_from(const AtlasWriteContext& ctx, const AtlasLayout& layout,
                         const std::vector<std::vector<ViewRect>>& views, MapKind kind, const png::ByteSink& out,
                         const Progress& progress, const CellSource& cells) {
    // The image format, refused before anything is written.
    Result<PixelFormat> format = atlas_format(ctx.render, kind);
    if (!format) return format.failure();
    const std::size_t pixel = format->bytes_per_pixel;
    const std::vector<FrameRow> rows = frame_rows(ctx.plan);
    if (!views_fit(ctx, layout, views, rows.size())) return Err(kViewsMismatch);

    // Signature, header and colour space.
    Result<png::RowEncoder> encoder = png::RowEncoder::start(out, layout.width, layout.height, format->bit_depth,
                                                             format->colour_type, format->srgb);
    if (!encoder) return encoder.failure();

    // One shelf buffer for the tallest frame row, reused for every row.
    const std::size_t row_bytes = std::size_t{layout.width} * pixel;
    const std::size_t cell_row_bytes = std::size_t{ctx.cell_width} * pixel;
    std::uint32_t tallest = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) tallest = std::max(tallest, shelf_height(views[i]));
    std::vector<std::uint8_t> shelf_buffer(std::max<std::size_t>(tallest, 1) * row_bytes);

    const std::string_view kind_name = map_kind_name(kind);
    std::uint64_t rows_written = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (cancelled(ctx)) return Err(kCancelled);
        if (i % kProgressEvery == 0) send(progress, fmt::format("atlas {} · rij {}/{}", kind_name, i + 1, rows.size()));
        const std::uint32_t shelf = shelf_height(views[i]);
        if (shelf == 0) continue;

        // Every view starts at the top of its shelf; what no view covers stays
        // transparent black.
        const std::span<std::uint8_t> buffer(shelf_buffer.data(), shelf * row_bytes);
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
        for (std::uint32_t k = 0; k < COLUMNS; ++k) {
            const ViewRect& v = views[i][k];
            if (v.empty) continue;
            Result<std::vector<std::uint8_t>> cell = cells(i, k, kind);
            if (!cell) return cell.failure();
            if (cell->size() != cell_row_bytes * ctx.cell_height) return Err(kViewsMismatch);
            for (std::uint32_t j = 0; j < v.h; ++j) {
                const std::uint8_t* from = cell->data() + (v.offset[1] + j) * cell_row_bytes + v.offset[0] * pixel;
                std::memcpy(buffer.data() + j * row_bytes + std::size_t{v.x} * pixel, from, v.w * pixel);
            }
        }
        if (Status st = encoder->write_rows(buffer); !st) return st;
        rows_written += shelf;
    }

    // A set without any content still has the packer's one pixel row.
    std::fill(shelf_buffer.begin(), shelf_buffer.begin() + static_cast<std::ptrdiff_t>(row_bytes), std::uint8_t{0});
    for (; rows_written < layout.height; ++rows_written) {
        if (Status st = encoder->write_rows(std::span(shelf_buffer.data(), row_bytes)); !st) return st;
    }
    return encoder->finish();
}

// The cells as load_cell reads them.
CellSource loaded_cells(const AtlasWriteContext& ctx) {
    return [&ctx, rows = frame_rows(ctx.plan)](std::size_t row, std::uint32_t k, MapKind kind) {
        return load_cell(ctx, ctx.plan.clips[rows[row].clip].token, rows[row].frame, PITCHES[k / 12], YAWS[k % 12],
                         kind);
    };
}

}  // namespace

Status encode_atlas(const AtlasWriteContext& ctx, const AtlasLayout& layout,
                    const std::vector<std::vector<ViewRect>>& views, MapKind kind, const png::ByteSink& out,
                    const Progress& progress) {
    return encode_atlas_from(ctx, layout, views, kind, out, progress, loaded_cells(ctx));
}

// ---- Hashing writer ---------------------------------------------------------------------

HashingWriter::HashingWriter(production::BufferedFile& file) : file_(&file) {}

HashingWriter HashingWriter::discarding() { return HashingWriter(nullptr); }

Result<std::size_t> HashingWriter::write(std::span<const std::uint8_t> bytes) {
    if (file_) {
        if (Status st = file_->write(bytes); !st) return st.failure();
    }
    hasher_.update(bytes);
    return bytes.size();
}

Status HashingWriter::flush() {
    if (!file_) return {};
    return file_->flush();
}

png::ByteSink HashingWriter::sink() {
    return [this](std::span<const std::uint8_t> bytes) -> Status {
        Result<std::size_t> taken = write(bytes);
        if (!taken) return taken.failure();
        return {};
    };
}

std::string HashingWriter::finish() && { return digest::hex(std::move(hasher_).finalize()); }

// ---- Output record ----------------------------------------------------------------------

json::Value AtlasOutput::to_json() const {
    json::Value map_list = json::Value::object();
    for (const auto& [kind, file] : maps) {
        json::Value entry = json::Value::object();
        entry.set("file", file.first);
        entry.set("sha256", file.second);
        map_list.set(kind, std::move(entry));
    }
    json::Value out = json::Value::object();
    out.set("maps", std::move(map_list));
    out.set("vtda", vtda);
    out.set("vtda_sha256", vtda_sha256);
    return out;
}

// ---- Publication ------------------------------------------------------------------------

Result<std::string> publish_streamed(const fs::path& folder, std::string_view name, std::uint32_t attempt,
                                     std::span<const std::uint8_t> bytes) {
    if (exists_no_follow(folder / name)) {
        const std::string wanted = digest::sha256_hex(bytes);
        Result<bool> kept = keep_or_set_aside(folder, name, wanted, attempt);
        if (!kept) return kept.failure();
        if (*kept) return wanted;
    }
    std::optional<std::string> written;
    if (Status st = production::atomic_file(folder, name, production::hashed_write_step(bytes, written)); !st)
        return st.failure();
    if (!written) return Err("atlas-digest ontbreekt");
    return std::move(*written);
}

namespace {

// An atlas published: its digest, and whether its bytes passed the checks of
// the finished set's opening while they were written.
struct Published {
    std::string digest;
    bool checked = false;
};

// An atlas's bytes checked while its encoder writes them: a thread of its own
// decodes them as they come with every content check that opening the
// finished set makes, so that opening need not decode this atlas again once
// the file's digest shows it holds these bytes.
class CheckWhileWriting {
public:
    // None when the thread cannot be started; the atlas is then decoded when
    // the finished set is opened, as any other.
    static std::unique_ptr<CheckWhileWriting> start(const AtlasWriteContext& ctx, const AtlasLayout& layout,
                                                    MapKind kind) {
        DepthFormat depth;
        if (kind == MapKind::Depth) {
            Result<DepthFormat> format = DepthFormat::from_doc(ctx.render);
            if (!format) return nullptr;
            depth = *format;
        }
        auto check = std::unique_ptr<CheckWhileWriting>(new CheckWhileWriting());
        CheckWhileWriting* c = check.get();
        try {
            c->thread_ = std::thread([c, kind, width = layout.width, height = layout.height, depth] {
                trace::name_thread("atlas check");
                const trace::Span span("check while writing");
                const png::ByteSource source = [c](std::span<std::uint8_t> into) { return c->give(into); };
                bool passed = false;
                try {
                    passed = static_cast<bool>(export_set::check_map_stream(
                        source, static_cast<std::uint8_t>(kind), width, height,
                        static_cast<std::uint32_t>(MAX_ATLAS_SIDE), depth));
                } catch (const std::exception&) {
                    passed = false;  // out of memory: left to the opening's own check
                }
                std::lock_guard lock(c->mutex_);
                c->passed_ = passed;
                c->done_ = true;
            });
        } catch (const std::system_error&) {
            return nullptr;
        }
        return check;
    }

    CheckWhileWriting(const CheckWhileWriting&) = delete;
    CheckWhileWriting& operator=(const CheckWhileWriting&) = delete;

    // Gives up unless finished: the thread stops at its next read.
    ~CheckWhileWriting() {
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        more_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // The next bytes the encoder wrote. Without memory to hold them the check
    // is given up; the atlas is then decoded when the set is opened.
    void take(std::span<const std::uint8_t> bytes) {
        {
            std::lock_guard lock(mutex_);
            if (done_ || abandoned_) return;  // decided already: nothing more is read
            try {
                buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
            } catch (const std::bad_alloc&) {
                abandoned_ = true;
            }
        }
        more_.notify_all();
    }

    // After the last bytes: whether they passed, once the thread has ended.
    bool passed() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        more_.notify_all();
        if (thread_.joinable()) thread_.join();
        return passed_;
    }

private:
    CheckWhileWriting() = default;

    // Fills `into` from what the encoder wrote, waiting for more; false when
    // the bytes ended first or the check was given up.
    bool give(std::span<std::uint8_t> into) {
        std::size_t filled = 0;
        std::unique_lock lock(mutex_);
        while (filled < into.size()) {
            more_.wait(lock, [&] { return read_ < buffer_.size() || ended_ || abandoned_; });
            if (abandoned_) return false;
            const std::size_t n = std::min(into.size() - filled, buffer_.size() - read_);
            if (n == 0) return false;  // ended short
            std::memcpy(into.data() + filled, buffer_.data() + read_, n);
            filled += n;
            read_ += n;
            // What was read goes, so the buffer holds only what the decoder is behind.
            if (read_ == buffer_.size()) {
                buffer_.clear();
                read_ = 0;
            } else if (read_ >= kCompactAt) {
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_));
                read_ = 0;
            }
        }
        return true;
    }

    static constexpr std::size_t kCompactAt = std::size_t{1} << 20;

    std::mutex mutex_;
    std::condition_variable more_;
    std::vector<std::uint8_t> buffer_;
    std::size_t read_ = 0;
    bool ended_ = false;
    bool abandoned_ = false;
    bool done_ = false;
    bool passed_ = false;
    std::thread thread_;
};

// How an atlas encoded beside others waits for its turn: `before_link` is
// called once it is encoded and synchronised in its temporary file, before
// it takes its name (a failure leaves the name untaken); `stopped` tells the
// encoding to give up, as another atlas's failure makes its work useless.
struct Turn {
    std::function<Status()> before_link;
    std::function<bool()> stopped;
};

// One atlas published into the run folder, or kept when the file there
// already holds exactly what would be written; returns its digest and, for
// a file written now, whether its bytes passed the finished set's checks.
Result<Published> publish_atlas(const AtlasWriteContext& ctx, const AtlasLayout& layout,
                                  const std::vector<std::vector<ViewRect>>& views, MapKind kind,
                                  const Progress& progress, const CellSource& cells, const Turn& turn = {}) {
    const std::string name = atlas_png_name(ctx.sex, ctx.settype, kind);

    // An earlier attempt's file stays when it is byte-identical; learning
    // that costs one encoding pass that writes nothing.
    if (exists_no_follow(ctx.run_dir / name)) {
        HashingWriter hashing = HashingWriter::discarding();
        if (Status st = encode_atlas_from(ctx, layout, views, kind, hashing.sink(), progress, cells); !st)
            return st.failure();
        std::string wanted = std::move(hashing).finish();
        Result<bool> kept = keep_or_set_aside(ctx.run_dir, name, wanted, ctx.attempt);
        if (!kept) return kept.failure();
        if (*kept) return Published{std::move(wanted)};
    }

    // Streamed into the temporary file; the digest covers exactly the bytes
    // written, so the file is never read back. Synchronised before its turn,
    // while other atlases are still being encoded, so the wait for the turn
    // is not spent on the disk.
    std::optional<std::string> written;
    bool checked = false;
    Result<fs::path> target = production::safe_parent(ctx.run_dir, name);
    if (!target) return target.failure();
    Status published = production::atomic_file_at(*target, [&](int fd) -> Status {
        production::BufferedFile file(fd);
        HashingWriter writer(file);
        const std::unique_ptr<CheckWhileWriting> check = CheckWhileWriting::start(ctx, layout, kind);
        const png::ByteSink sink = [&writer, &turn, &check](std::span<const std::uint8_t> bytes) -> Status {
            if (turn.stopped && turn.stopped()) return Err(kCancelled);
            Result<std::size_t> taken = writer.write(bytes);
            if (!taken) return taken.failure();
            if (check) check->take(bytes);
            return {};
        };
        Status encoded = encode_atlas_from(ctx, layout, views, kind, sink, progress, cells);
        Status flushed = writer.flush();
        if (!encoded) return encoded;
        if (!flushed) return flushed;
        written = std::move(writer).finish();
        checked = check && check->passed();
        return {};
    }, turn.before_link);
    if (!published) return published.failure();
    if (!written) return Err("atlas-digest ontbreekt");
    return Published{std::move(*written), checked};
}

// The four atlases encoded at once, each on a thread of its own, while what
// can be seen of them keeps the order of one atlas after the other: an
// atlas's progress texts are held until the atlases before it are done, it
// takes its name only after theirs, and a failure stops every later atlas
// (which then takes no name) and is the one returned.
class AtlasTurns {
public:
    AtlasTurns(const Progress& progress, std::size_t count) : progress_(progress), held_(count) {}

    // Sends task i's text now while it is i's turn, else holds it until then.
    void send(std::size_t i, std::string_view text) {
        if (!progress_) return;
        std::lock_guard lock(mutex_);
        if (failed_) return;
        if (turn_ == i) {
            progress_(text);
        } else {
            held_[i].emplace_back(text);
        }
    }

    // Waits until every earlier task has ended; false when one of them failed.
    bool wait_turn(std::size_t i) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return turn_ == i || failed_; });
        return !failed_;
    }

    // Task i (whose turn it is) ends: a failure stops the rest; otherwise the
    // next task's held texts go out and its turn begins.
    void end_turn(std::size_t i, bool ok) {
        {
            std::lock_guard lock(mutex_);
            if (!ok) failed_ = true;
            turn_ = i + 1;
            if (!failed_ && turn_ < held_.size()) {
                for (const std::string& text : held_[turn_]) progress_(text);
                held_[turn_].clear();
            }
        }
        changed_.notify_all();
    }

    // Whether an earlier task failed, so encoding on is wasted.
    bool stopped() {
        std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    const Progress& progress_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t turn_ = 0;
    bool failed_ = false;
    std::vector<std::vector<std::string>> held_;
};

// What holds the four atlases encoded at once back: `gate` is passed by each
// once it is encoded and synchronised, before it waits for its turn (a
// failure there fails it, and so every later one); `abandoned` stops the
// encoding as useless.
struct Hold {
    std::function<Status()> gate;
    std::function<bool()> abandoned;
};

// The four atlases of kWriteOrder encoded at once, each on a thread of its
// own (the normal atlas's first: its bytes compress worst, so it deflates
// longest), taking their names in that order through `turns`; each one's
// digest or failure.
std::vector<Result<Published>> publish_four(const AtlasWriteContext& ctx, const AtlasLayout& layout,
                                              const std::vector<std::vector<ViewRect>>& views, AtlasTurns& turns,
                                              const CellSource& cells, const Hold& hold = {}) {
    constexpr std::size_t count = std::size(kWriteOrder);
    std::vector<std::optional<Result<Published>>> results(count);
    constexpr std::size_t kStartOrder[] = {1, 0, 2, 3};
    static_assert(kWriteOrder[1] == MapKind::Normal && std::size(kStartOrder) == count);
    run_tasks(count, [&](std::size_t started) {
        const std::size_t i = kStartOrder[started];
        bool had_turn = false;
        Turn turn;
        turn.before_link = [&]() -> Status {
            had_turn = true;
            if (hold.gate) {
                if (Status st = hold.gate(); !st) return st;
            }
            if (!turns.wait_turn(i)) return Err(kCancelled);
            // A cancel raised by a text released only now still stops this atlas.
            if (cancelled(ctx)) return Err(kCancelled);
            return {};
        };
        turn.stopped = [&] { return turns.stopped() || (hold.abandoned && hold.abandoned()); };
        const Progress texts = [&](std::string_view text) { turns.send(i, text); };
        trace::name_thread("atlas");
        constexpr const char* kSpans[] = {"atlas diffuse", "atlas normal", "atlas depth", "atlas specular"};
        const trace::Span span(kSpans[i]);
        Result<Published> digest = Err(std::string());
        try {
            digest = publish_atlas(ctx, layout, views, kWriteOrder[i], texts, cells, turn);
        } catch (const std::exception& e) {
            // Out of memory on a thread of its own: a failure like any other.
            digest = Err(std::string(e.what()));
        }
        if (!had_turn) {
            // An atlas that failed before its gate passes it all the same,
            // so the gate's keeper is not left waiting.
            if (hold.gate) (void)hold.gate();
            (void)turns.wait_turn(i);
        }
        turns.end_turn(i, static_cast<bool>(digest));
        results[i] = std::move(digest);
    });
    std::vector<Result<Published>> out;
    for (std::optional<Result<Published>>& result : results) out.push_back(std::move(*result));
    return out;
}

// The first failure in kWriteOrder, else the four digests.
Result<std::vector<Published>> digests_in_order(std::vector<Result<Published>> results) {
    std::vector<Published> digests;
    for (Result<Published>& result : results) {
        if (!result) return result.failure();
        digests.push_back(std::move(*result));
    }
    return digests;
}

// Publishes the four atlases of kWriteOrder and returns their digests, the
// first failure in that order, or nothing of the later ones after it.
Result<std::vector<Published>> publish_atlases(const AtlasWriteContext& ctx, const AtlasLayout& layout,
                                               const std::vector<std::vector<ViewRect>>& views,
                                               const Progress& progress) {
    const CellSource cells = loaded_cells(ctx);

    // Files of an earlier attempt are compared and set aside one by one.
    const bool any_existing = std::any_of(std::begin(kWriteOrder), std::end(kWriteOrder), [&](MapKind kind) {
        return exists_no_follow(ctx.run_dir / atlas_png_name(ctx.sex, ctx.settype, kind));
    });
    if (any_existing) {
        std::vector<Published> digests;
        for (MapKind kind : kWriteOrder) {
            Result<Published> digest = publish_atlas(ctx, layout, views, kind, progress, cells);
            if (!digest) return digest.failure();
            digests.push_back(std::move(*digest));
        }
        return digests;
    }

    AtlasTurns turns(progress, std::size(kWriteOrder));
    return digests_in_order(publish_four(ctx, layout, views, turns, cells));
}

// The inclusive content box of one cell in its pixel coordinates.
struct Box {
    std::uint32_t x0 = 0;
    std::uint32_t y0 = 0;
    std::uint32_t x1 = 0;
    std::uint32_t y1 = 0;
};

// Grows `box` over every pixel of the map with a byte that is not zero.
void cover_content(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                   std::optional<Box>& box) {
    const std::size_t pixel = pixels.size() / (std::size_t{width} * height);
    const std::size_t row_bytes = std::size_t{width} * pixel;
    if (pixel == 0) return;
    const auto nonzero = [](std::uint8_t b) { return b != 0; };
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto row = pixels.subspan(y * row_bytes, row_bytes);
        const auto first = std::find_if(row.begin(), row.end(), nonzero);
        if (first == row.end()) continue;
        const auto last = std::find_if(row.rbegin(), row.rend(), nonzero);
        const auto x0 = static_cast<std::uint32_t>((first - row.begin()) / static_cast<std::ptrdiff_t>(pixel));
        const auto x1 = static_cast<std::uint32_t>((row.rend() - last - 1) / static_cast<std::ptrdiff_t>(pixel));
        if (!box) {
            box = Box{x0, y, x1, y};
        } else {
            box->x0 = std::min(box->x0, x0);
            box->x1 = std::max(box->x1, x1);
            box->y0 = std::min(box->y0, y);
            box->y1 = std::max(box->y1, y);
        }
    }
}

using Boxes = std::vector<std::array<std::optional<Box>, COLUMNS>>;

// The boxes of one frame row's cells: the whole cell untrimmed, else the
// content of its four maps widened by the margin and clamped.
Status trim_row(const AtlasWriteContext& ctx, const FrameRow& row, std::array<std::optional<Box>, COLUMNS>& boxes) {
    const Box whole{0, 0, ctx.cell_width - 1, ctx.cell_height - 1};
    if (cancelled(ctx)) return Err(kCancelled);
    const std::string& token = ctx.plan.clips[row.clip].token;
    for (std::uint32_t k = 0; k < COLUMNS; ++k) {
        if (!ctx.trim) {
            boxes[k] = whole;
            continue;
        }
        // One decoded map at a time keeps memory to one cell per thread.
        std::optional<Box> content;
        for (MapKind kind : kWriteOrder) {
            Result<std::vector<std::uint8_t>> cell = load_cell(ctx, token, row.frame, PITCHES[k / 12], YAWS[k % 12], kind);
            if (!cell) return cell.failure();
            cover_content(*cell, ctx.cell_width, ctx.cell_height, content);
        }
        if (!content) continue;
        boxes[k] = Box{content->x0 > kTrimMargin ? content->x0 - kTrimMargin : 0,
                       content->y0 > kTrimMargin ? content->y0 - kTrimMargin : 0,
                       std::min(content->x1 + kTrimMargin, ctx.cell_width - 1),
                       std::min(content->y1 + kTrimMargin, ctx.cell_height - 1)};
    }
    return {};
}

// The box of every cell, frame row by frame row. Rows are shared out over
// the cores in order; the failure of the first failing row is returned, as
// a row-by-row walk would meet it, so rows after a failed one are skipped.
Result<Boxes> trim_boxes(const AtlasWriteContext& ctx, const std::vector<FrameRow>& rows) {
    Boxes boxes(rows.size());
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::size_t failed_row = rows.size();  // guarded by failure_mutex
    std::optional<std::string> failure;
    const auto first_failure = [&] {
        std::lock_guard lock(failure_mutex);
        return failed_row;
    };
    run_tasks(std::min(worker_count(), std::max<std::size_t>(rows.size(), 1)), [&](std::size_t) {
        trace::name_thread("atlas trim");
        const trace::Span span("trim rows");
        for (std::size_t i = next++; i < rows.size() && i < first_failure(); i = next++) {
            Status st = Err(std::string());
            try {
                st = trim_row(ctx, rows[i], boxes[i]);
            } catch (const std::exception& e) {
                st = Err(std::string(e.what()));
            }
            if (st) continue;
            std::lock_guard lock(failure_mutex);
            if (i < failed_row) {
                failed_row = i;
                failure = std::move(st).error();
            }
        }
    });
    if (failure) return Err(std::move(*failure));
    return boxes;
}

}  // namespace

// ---- The export set -----------------------------------------------------------------------

namespace {

// The atlases' grid: their layout and where each view lands.
struct Grid {
    AtlasLayout layout;
    std::vector<std::vector<ViewRect>> views;
};

// The grid of the plan's atlases, with the trim boxes of every cell when the
// render trims (reading every cell then).
Result<Grid> plan_grid(const AtlasWriteContext& ctx, const AtlasLayout& cells_grid, const Progress& progress) {
    send(progress, "atlas · uitsnede bepalen");
    const std::vector<FrameRow> rows = frame_rows(ctx.plan);
    trace::Steps step("trim boxes");
    Result<Boxes> boxes = trim_boxes(ctx, rows);
    step.end();
    if (!boxes) return boxes.failure();

    // Placing: one shelf per frame row, boxes left to right.
    std::vector<std::vector<BoxSize>> sizes(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        sizes[i].reserve(COLUMNS);
        for (const std::optional<Box>& box : (*boxes)[i])
            sizes[i].push_back(box ? BoxSize{box->x1 - box->x0 + 1, box->y1 - box->y0 + 1} : BoxSize{0, 0});
    }
    const Packing packed = pack(sizes);

    // Views: where each cell's box lands in the atlases.
    Grid grid;
    grid.views.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        grid.views[i].resize(COLUMNS);
        for (std::uint32_t k = 0; k < COLUMNS; ++k) {
            const std::optional<Box>& box = (*boxes)[i][k];
            if (!box) {
                grid.views[i][k].empty = true;
                continue;
            }
            grid.views[i][k] = ViewRect{packed.positions[i][k][0], packed.positions[i][k][1], sizes[i][k][0],
                                        sizes[i][k][1], {box->x0, box->y0}, false};
        }
    }
    grid.layout = cells_grid;
    grid.layout.width = packed.width;
    grid.layout.height = packed.height;
    return grid;
}

// The layout of the plan's cells before any trimming.
Result<AtlasLayout> cells_layout(const AtlasWriteContext& ctx) {
    std::uint32_t total = 0;
    for (const production::ClipPlan& clip : ctx.plan.clips) {
        if (__builtin_add_overflow(total, clip.frames, &total)) return Err("te veel frames voor de atlas");
    }
    return AtlasLayout::make(ctx.cell_width, ctx.cell_height, total);
}

// The descriptor of the published atlases, with the run's render record.
Result<AtlasOutput> publish_descriptor(const AtlasWriteContext& ctx, const Grid& grid,
                                       std::vector<Published> atlases, const Progress& progress) {
    AtlasOutput output;
    std::map<std::string, std::string> digests;
    for (std::size_t i = 0; i < std::size(kWriteOrder); ++i) {
        const MapKind kind = kWriteOrder[i];
        const std::string kind_name(map_kind_name(kind));
        digests[kind_name] = atlases[i].digest;
        if (atlases[i].checked) output.checked.insert(atlases[i].digest);
        output.maps[kind_name] = {atlas_png_name(ctx.sex, ctx.settype, kind), std::move(atlases[i].digest)};
    }

    Result<Vtda> vtda = build_vtda(ctx.render, ctx.plan.clips, grid.layout, grid.views, ctx.sex, ctx.settype, digests);
    if (!vtda) return vtda.failure();
    vtda->export_ = VtdaExport{ctx.render, ctx.plan.passes, ctx.verified};
    vtda->trimmed = ctx.trim;
    const std::string text = vtda->write_pretty();

    output.vtda = vtda_name(ctx.sex, ctx.settype);
    send(progress, fmt::format("atlas · {}", output.vtda));
    Result<std::string> vtda_digest = publish_streamed(ctx.run_dir, output.vtda, ctx.attempt, bytes_of(text));
    if (!vtda_digest) return vtda_digest.failure();
    output.vtda_sha256 = std::move(*vtda_digest);
    return output;
}

}  // namespace

Result<AtlasOutput> write_atlases(const AtlasWriteContext& ctx, const Progress& progress) {
    Result<AtlasLayout> cells_grid = cells_layout(ctx);
    if (!cells_grid) return cells_grid.failure();

    // Every loose map of the plan must have been verified.
    if (ctx.verified.size() != ctx.plan.png_files) return Err("atlas: niet alle losse maps zijn geverifieerd");

    Result<Grid> grid = plan_grid(ctx, *cells_grid, progress);
    if (!grid) return grid.failure();
    Result<std::vector<Published>> atlas_digests = publish_atlases(ctx, grid->layout, grid->views, progress);
    if (!atlas_digests) return atlas_digests.failure();
    return publish_descriptor(ctx, *grid, std::move(*atlas_digests), progress);
}


// ---- Atlases encoded while the cells are rendered -----------------------------------------

struct AtlasesInAdvance::State {
    State(const AtlasWriteContext& context, Grid planned)
        : ctx(context), grid(std::move(planned)), rows(frame_rows(ctx.plan)), files(rows.size() * COLUMNS),
          per_row(rows.size(), 0), digests(rows.size() * COLUMNS) {}

    const AtlasWriteContext ctx;  // its references reach the worker's run state
    Grid grid;
    std::vector<FrameRow> rows;

    // Progress texts, held until finish() names where they go.
    std::mutex text_mutex;
    std::vector<std::string> held_texts;
    Progress sink;
    Progress texts = [this](std::string_view text) {
        std::lock_guard lock(text_mutex);
        if (sink) {
            sink(text);
        } else {
            held_texts.emplace_back(text);
        }
    };
    AtlasTurns turns{texts, std::size(kWriteOrder)};

    // The cells handed over, and what the encoders wait for.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::array<std::shared_ptr<const std::vector<std::uint8_t>>, 4>> files;  // by view
    std::vector<std::uint32_t> per_row;  // views handed over per frame row
    std::size_t rows_ready = 0;          // frame rows whose views are all handed over
    bool abandoned = false;
    bool go = false;             // the atlases may take their names
    std::size_t at_gate = 0;     // encoders that wait to take their names (or failed)
    std::vector<std::array<std::string, 4>> digests;  // by view, of each file an encoder read
    std::vector<Result<Published>> results;
    std::thread runner;

    // The cell's file index in a view: diffuse, depth, normal, specular.
    static std::size_t file_of(MapKind kind) {
        switch (kind) {
        case MapKind::Diffuse: return 0;
        case MapKind::Depth: return 1;
        case MapKind::Normal: return 2;
        case MapKind::Specular: return 3;
        }
        return 0;
    }

    // A cell once its frame row is complete, its digest noted for finish().
    Result<std::vector<std::uint8_t>> cell(std::size_t row, std::uint32_t k, MapKind kind) {
        const std::size_t view = row * COLUMNS + k;
        std::shared_ptr<const std::vector<std::uint8_t>> bytes;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return rows_ready > row || abandoned; });
            if (rows_ready <= row) return Err(kCancelled);
            bytes = files[view][file_of(kind)];
        }
        Result<std::string> key = cell_key(ctx, ctx.plan.clips[rows[row].clip].token, rows[row].frame,
                                           PITCHES[k / 12], YAWS[k % 12], kind);
        if (!key) return key.failure();
        if (!bytes) return Err(fmt::format("atlas: {} ontbreekt in de checksums", *key));
        digests[view][file_of(kind)] = digest::sha256_hex(*bytes);
        return decode_cell(ctx, *key, *bytes, kind);
    }

    // Passed by every encoder before it takes its name: waits for finish().
    Status gate() {
        std::unique_lock lock(mutex);
        ++at_gate;
        changed.notify_all();
        changed.wait(lock, [&] { return go || abandoned; });
        if (!go) return Err(kCancelled);
        return {};
    }

    bool given_up() {
        std::lock_guard lock(mutex);
        return abandoned;
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            abandoned = true;
        }
        changed.notify_all();
        if (runner.joinable()) runner.join();
    }

    // Every cell read against its journaled digest, the messages load_cell gives.
    Status check_digests() {
        for (std::size_t row = 0; row < rows.size(); ++row) {
            for (std::uint32_t k = 0; k < COLUMNS; ++k) {
                for (MapKind kind : kWriteOrder) {
                    Result<std::string> key = cell_key(ctx, ctx.plan.clips[rows[row].clip].token, rows[row].frame,
                                                       PITCHES[k / 12], YAWS[k % 12], kind);
                    if (!key) return key.failure();
                    const auto expected = ctx.verified.find(*key);
                    if (expected == ctx.verified.end())
                        return Err(fmt::format("atlas: {} ontbreekt in de checksums", *key));
                    if (digests[row * COLUMNS + k][file_of(kind)] != expected->second)
                        return Err(fmt::format("atlas: checksum van {} (geheugen) klopt niet", *key));
                }
            }
        }
        return {};
    }
};

AtlasesInAdvance::AtlasesInAdvance(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<AtlasesInAdvance>> AtlasesInAdvance::start(const AtlasWriteContext& ctx) {
    const bool any_existing = std::any_of(std::begin(kWriteOrder), std::end(kWriteOrder), [&](MapKind kind) {
        return exists_no_follow(ctx.run_dir / atlas_png_name(ctx.sex, ctx.settype, kind));
    });
    if (ctx.trim || any_existing) return std::unique_ptr<AtlasesInAdvance>();
    Result<AtlasLayout> cells_grid = cells_layout(ctx);
    if (!cells_grid) return cells_grid.failure();

    auto state = std::make_unique<State>(ctx, Grid{});
    Result<Grid> grid = plan_grid(state->ctx, *cells_grid, state->texts);
    if (!grid) return grid.failure();
    state->grid = std::move(*grid);

    State* s = state.get();
    try {
        s->runner = std::thread([s] {
            const CellSource cells = [s](std::size_t row, std::uint32_t k, MapKind kind) { return s->cell(row, k, kind); };
            Hold hold;
            hold.gate = [s] { return s->gate(); };
            hold.abandoned = [s] { return s->given_up(); };
            s->results = publish_four(s->ctx, s->grid.layout, s->grid.views, s->turns, cells, hold);
        });
    } catch (const std::system_error&) {
        return std::unique_ptr<AtlasesInAdvance>();  // written at the end as usual
    }
    return std::make_unique<AtlasesInAdvance>(std::move(state));
}

void AtlasesInAdvance::add_view(std::size_t n,
                                const std::array<std::shared_ptr<const std::vector<std::uint8_t>>, 4>& files) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (n >= s.files.size()) return;
        s.files[n] = files;
        ++s.per_row[n / COLUMNS];
        while (s.rows_ready < s.rows.size() && s.per_row[s.rows_ready] == COLUMNS) ++s.rows_ready;
    }
    s.changed.notify_all();
}

void AtlasesInAdvance::abandon() { state_->stop(); }

Result<AtlasOutput> AtlasesInAdvance::finish(const Progress& progress) {
    State& s = *state_;
    bool complete = false;
    {
        std::lock_guard lock(s.mutex);
        complete = s.rows_ready == s.rows.size();
    }
    // Views that never came (nothing the worker does leaves one out): the
    // atlases are written from the run's cells as usual.
    if (!complete || s.ctx.verified.size() != s.ctx.plan.png_files) {
        s.stop();
        return write_atlases(s.ctx, progress);
    }
    {
        std::lock_guard lock(s.text_mutex);
        for (const std::string& text : s.held_texts) send(progress, text);
        s.held_texts.clear();
        s.sink = progress ? progress : [](std::string_view) {};
    }

    // Every encoder is done with its rows; the cells it read must be the
    // journaled ones before any atlas takes its name.
    {
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] { return s.at_gate == std::size(kWriteOrder); });
    }
    if (Status st = s.check_digests(); !st) {
        s.stop();
        // An atlas that failed before its gate read none of its cells: its
        // own failure says why, not the digests it never noted.
        for (const Result<Published>& result : s.results) {
            if (!result && result.error() != kCancelled) return result.failure();
        }
        return st.failure();
    }
    {
        std::lock_guard lock(s.mutex);
        s.go = true;
    }
    s.changed.notify_all();
    s.runner.join();
    Result<std::vector<Published>> atlas_digests = digests_in_order(std::move(s.results));
    if (!atlas_digests) return atlas_digests.failure();
    return publish_descriptor(s.ctx, s.grid, std::move(*atlas_digests), progress);
}

AtlasesInAdvance::~AtlasesInAdvance() {
    if (state_ && state_->runner.joinable()) state_->stop();
}

}  // namespace vtr::atlas
