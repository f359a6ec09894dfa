// The output side of a render: where each rendered cell file lives, how output
// files are published without ever replacing an existing one, the PNG encoders
// of rendered maps, and the sRGB-to-linear table. Called by the render worker,
// the run journal, the atlas writer and the 2D preview.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "project/camera.hpp"
#include "project/digest.hpp"
#include "project/json.hpp"
#include "project/result.hpp"
#include "project/sex.hpp"

namespace vtr::production {

// The answer to a GPU request when the thread that serves them has no OpenGL
// context. The editor's translation catalogue holds the same text.
inline constexpr std::string_view kNoGlContext = "OpenGL-context ontbreekt";

// ---- Render plan -------------------------------------------------------------

// One planned clip of a render, in the order its frames, cell paths and atlas
// rows follow each other. Built by the render contract, read by the atlas
// layout and the atlas writer.
struct ClipPlan {
    std::string name;         // the clip's name as the body model gives it; empty for the bind pose
    std::string token;        // "clip{:03}-{}", the token of cell paths and the descriptor
    std::uint32_t frames = 1;  // at least 1
};

// The plan of one run: its clips and the counts that follow from them.
struct Plan {
    std::vector<ClipPlan> clips;
    std::uint32_t images = 0;     // total frames x 60 views
    std::uint32_t passes = 0;     // images x 6
    std::uint32_t png_files = 0;  // images x 4 cell files
};

// ---- Cell paths --------------------------------------------------------------

// The relative path of one rendered cell file:
//   raw files/<sex>/<set>/<clip>/f<frame:06>/p<pitch:+03>_y<yaw:03>_<map>.png
// e.g. raw files/female/body/clip002-walk/f000017/p-30_y090_depth.png.
// The sex is stored by its name; set and clip are 1 to 64 characters of a-z, 0-9,
// "_" and "-", and the clip is not "body"; pitch is -60, -30, 0, 30 or 60; yaw a
// multiple of 30 below 360; map "diffuse", "depth", "normal" or "specular".
// Anything else fails with "ongeldig uitvoerpad/token". Touches no file.
Result<std::filesystem::path> output_path(Sex sex, std::string_view set, std::string_view clip, std::uint32_t frame,
                                          std::int32_t pitch, std::uint32_t yaw, std::string_view map_kind);

// ---- Publication ---------------------------------------------------------------

// Makes the folders of `relative` exist below `root` and returns root joined
// with the normalised relative path (not canonicalised). Backslashes count as
// "/". Fails with "ongeldig uitvoerpad" (not UTF-8), the message of
// portable_relative (absolute, "..", ".", empty segments), the OS text
// (missing root, a folder that cannot be created), "uitvoermap ontbreekt",
// "uitvoer verlaat projectmap" (a folder on the way resolves outside the root,
// e.g. a symbolic link) or "onveilig uitvoerpad". Folders created before a
// failure stay.
Result<std::filesystem::path> safe_parent(const std::filesystem::path& root, std::string_view relative);

// The folder of the last file a publisher placed through safe_parent: the
// root, the normalised relative folder and the folder as checked.
struct CheckedFolder {
    std::filesystem::path root;
    std::string relative;
    std::filesystem::path folder;
    std::vector<std::filesystem::path> created = {};  // folders the walk made, outermost first; the publisher empties it
};

// safe_parent for a publisher that places several files into one folder in a
// row (the four maps of a view): the path's text is checked every time, but
// the folders are created and checked for links only when the folder differs
// from `checked`, which then remembers the new one with the folders its walk
// created (so the publisher can make their names durable). Same messages.
Result<std::filesystem::path> safe_parent(const std::filesystem::path& root, std::string_view relative,
                                          std::optional<CheckedFolder>& checked);

// The process-wide counter that numbers temporary files; every publication
// takes one value.
extern std::atomic<std::uint64_t> TEMP_SEQ;

// The temporary name of a publication: the target's extension replaced by
// "part-<pid>-<seq>" (render.json -> render.part-4711-0), or that extension
// added to a name without one. Same folder as the target.
std::filesystem::path temporary_path(const std::filesystem::path& target, long pid, std::uint64_t seq);

// Writes the content into the open temporary file (a descriptor the step does
// not close). Returns nothing or the error text to report.
using WriteStep = std::function<Status(int fd)>;

// Publishes a file under root/relative without ever replacing one: safe_parent,
// then a new temporary file beside the target (exclusive creation, 0666 before
// the umask), the write step (called exactly once), fsync, and a hard link to
// the final name, which fails when that name exists. The temporary name is
// removed on every path once it was created, so the final name either holds the
// complete synchronised content or was not touched. Fails with safe_parent's
// message, the OS text (create, fsync, link: an existing target gives "File
// exists (os error 17)") or the write step's text.
Status atomic_file(const std::filesystem::path& root, std::string_view relative, const WriteStep& write);

// Called once the content is synchronised, right before the final name is
// taken; a failure leaves the name untaken and is returned.
using BeforeLink = std::function<Status()>;

// atomic_file from the temporary file on, for a target that safe_parent
// returned, with an optional step between the sync and the link.
Status atomic_file_at(const std::filesystem::path& target, const WriteStep& write,
                      const BeforeLink& before_link = {});

// atomic_file with a ready byte sequence, written straight to the file.
Status publish_bytes(const std::filesystem::path& root, std::string_view relative,
                     std::span<const std::uint8_t> bytes);
Status publish_bytes(const std::filesystem::path& root, std::string_view relative, std::string_view bytes);

// Replaces the file at `target` (a path of the caller's choosing, not checked
// by safe_parent) with `bytes`, or leaves it as it was: the bytes go into a new
// temporary file beside it (temporary_path with this process's id and the next
// TEMP_SEQ; created exclusively, so a name planted there, a link or a hard
// link to another file, is never written through and fails the call instead),
// are synced, and the temporary is renamed over the target. Fails with the OS
// text of the create, write, fsync or rename; the temporary is removed on
// every failure after it was made.
Status replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// Publishes the value as two-space indented JSON without a final line feed.
// A key or string that is not UTF-8 publishes nothing and fails with "JSON-tekst
// is geen UTF-8: " and the decoder's description of the fault.
Status write_json(const std::filesystem::path& root, std::string_view relative, const json::Value& value);

// Writes all bytes to the descriptor, repeating a write interrupted by a signal
// and continuing after a partial one. Fails with the OS text, or "failed to
// write whole buffer" when a write accepts nothing.
Status write_all(int fd, std::span<const std::uint8_t> bytes);

// A write buffer of 8192 bytes in front of a descriptor it does not own.
// Bytes reach the file when the buffer fills and on flush(); the owner calls
// flush() before the file is synchronised.
class BufferedFile {
public:
    static constexpr std::size_t kCapacity = 8192;

    explicit BufferedFile(int fd);
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    // Takes all bytes or fails with the OS text.
    Status write(std::span<const std::uint8_t> bytes);
    Status flush();

private:
    int fd_;
    std::size_t used_ = 0;
    std::array<std::uint8_t, kCapacity> buffer_;
};

// The write step that publishes a ready byte sequence while hashing it: the
// bytes go through a BufferedFile, every byte accepted also into a Sha256, and
// after a successful flush `digest` holds the 64-character hex SHA-256 of
// exactly the bytes written. A write or flush error returns its text and
// leaves `digest` unset. `bytes` and `digest` must outlive the step.
WriteStep hashed_write_step(std::span<const std::uint8_t> bytes, std::optional<std::string>& digest);

// ---- PNG encoders ---------------------------------------------------------------

// 8-bit RGBA PNG (colour type 6) of width x height pixels, rows from the top.
// With `srgb` an sRGB chunk with perceptual intent follows the header; no other
// ancillary chunk is written. Width and height must be 1 to 256 and the bytes
// exactly width * height * 4, else "ongeldige PNG-afmetingen"; an encoder error
// returns its text.
Result<std::vector<std::uint8_t>> encode_rgba_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                  std::uint32_t height, bool srgb);

// One pixel of a depth map before encoding.
struct DepthSample {
    double t = 0;      // depth fraction, 0 near .. 1 far
    double alpha = 0;  // coverage, 0..1
};

// The depth map in the stored format: grey + alpha (colour type 4) for Gray,
// RGBA (colour type 6) otherwise, at the format's 8 or 16 bits, each pixel
// from DepthFormat::encode_pixel with depth 0 where alpha is not above 0.
// Width and height must not be 0 and the samples must be width * height, else
// "ongeldige depthafmetingen"; an encoder error returns its text.
Result<std::vector<std::uint8_t>> encode_depth_png_fmt(std::uint32_t width, std::uint32_t height,
                                                       std::span<const DepthSample> samples,
                                                       const DepthFormat& format);

// ---- sRGB ------------------------------------------------------------------------

namespace linear {

// The 8-bit sRGB value i decoded to linear light, for all 256 values: with
// c = i / 255 in single precision, c / 12.92 up to 0.04045, else
// ((c + 0.055) / 1.055)^2.4. Computed once on first use (threads arriving
// together wait for it), read-only afterwards.
const std::array<float, 256>& LUT();

}  // namespace linear

}  // namespace vtr::production
