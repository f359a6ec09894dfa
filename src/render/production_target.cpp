// Pass resolve and post-processing. Both passes over the 8x samples are split
// across cores by output rows; every output value is computed by one thread
// with its sums in one fixed order, so the bytes never depend on the split.
//
// Accumulation: the weight of a sample, (alpha / 255) x (1 + 4 x detail /
// 255), is kept as the integer alpha x (255 + 4 x detail) (the common factor
// 1/65025 cancels in every weighted mean and in the normal's direction).
// Coverage, weights, the normal sum and the specular sum are exact integers;
// the linear colour sums are double precision, each product exact.
#include "render/production_target.hpp"

#include "exportset/export_set.hpp"
#include "project/trace.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

namespace vtr::production {
namespace {

constexpr std::uint32_t kBlock = kHighresScale;
// Work too small to share out: every range of a pass covers at least
// kMinPixelsPerRange 8x pixels (a smaller pass runs on the caller alone),
// and the four encoders of a cell of fewer than kMinPixelsToShare pixels run
// on the caller one after another.
constexpr std::uint32_t kMinPixelsPerRange = 65536;
constexpr std::size_t kMinPixelsToShare = 4096;
constexpr const char* kBadMaps = "ongeldige GPU-mapafmetingen/data";

// Threads that split a view's rows, started once and parked between views:
// starting threads per view costs more than the work they would share. One
// view at a time uses the pool; a second caller meanwhile does its rows
// alone. Never destroyed, so no caller can outlive it.
class RowPool {
public:
    static RowPool& get() {
        static RowPool* pool = new RowPool();
        return *pool;
    }

    // Calls task(i) for every i < count, on the pool's threads and the
    // caller's, and returns when all are done.
    template <class Task>
    void run(unsigned count, const Task& task) {
        std::unique_lock busy(busy_, std::try_to_lock);
        if (!busy.owns_lock() || threads_.empty()) {
            for (unsigned i = 0; i < count; ++i) task(i);
            return;
        }
        const std::function<void(unsigned)> call = [&task](unsigned i) { task(i); };
        std::unique_lock lock(mutex_);
        task_ = &call;
        count_ = count;
        next_ = 0;
        completed_ = 0;
        ++generation_;
        const std::uint64_t generation = generation_;
        lock.unlock();
        wake_.notify_all();
        work(generation);
        lock.lock();
        done_.wait(lock, [&] { return completed_ == count_; });
        task_ = nullptr;
    }

private:
    // Half the cores, the caller included: the GPU renderer's threads
    // (llvmpipe draws on every core) keep the rest while the next view is
    // drawn beside the one being resolved.
    RowPool() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 1; i < std::max(2u, cores / 2); ++i) {
            try {
                std::thread thread([this] { serve(); });
                thread.detach();
                threads_.push_back(i);
            } catch (const std::exception&) {
                break;  // fewer helpers; the caller's thread still does the work
            }
        }
    }

    void serve() {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            lock.unlock();
            {
                trace::name_thread("row pool");
                const trace::Span span("pool work");
                work(seen);
            }
            lock.lock();
        }
    }

    // Claims and runs parts of job `generation` until none is left.
    void work(std::uint64_t generation) {
        for (;;) {
            std::unique_lock lock(mutex_);
            if (generation_ != generation || next_ >= count_) return;
            const unsigned i = next_++;
            const std::function<void(unsigned)>* task = task_;
            lock.unlock();
            (*task)(i);
            lock.lock();
            if (++completed_ == count_) done_.notify_all();
        }
    }

    std::mutex busy_;  // held by the one caller using the pool
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(unsigned)>* task_ = nullptr;
    unsigned count_ = 0;
    unsigned next_ = 0;
    unsigned completed_ = 0;
    std::uint64_t generation_ = 0;
    std::vector<unsigned> threads_;
};

// Runs work(begin, end) over contiguous ranges of `rows`: `threads` ranges,
// or without it a few per core, none smaller than `min_rows`.
template <class Work>
void for_row_ranges(std::uint32_t rows, unsigned threads, std::uint32_t min_rows, const Work& work) {
    unsigned count = threads;
    if (count == 0) {
        count = 2 * std::max(1u, std::thread::hardware_concurrency());
        count = std::min(count, std::max(1u, rows / std::max(1u, min_rows)));
    }
    count = std::max(1u, std::min(count, rows));
    if (count == 1) {
        work(0u, rows);
        return;
    }
    RowPool::get().run(count, [&](unsigned i) {
        work(static_cast<std::uint32_t>(std::uint64_t{rows} * i / count),
             static_cast<std::uint32_t>(std::uint64_t{rows} * (i + 1) / count));
    });
}

bool depth_in_range(float v) { return (v >= 0.0f) & (v <= 1.0f); }  // false for NaN; -0.0 passes

// Whether every depth is in range. Both passes check every 8x depth of every
// view on the worker's own thread before sharing out rows, and the optimiser
// leaves a plain loop scalar, so the lanes are spelled out: four at a time in
// the compiler's portable vectors, the last few one by one.
bool depths_in_range(std::span<const float> depth) {
    using Floats = float __attribute__((vector_size(16)));
    using Lanes = int __attribute__((vector_size(16)));
    constexpr std::size_t kLanes = sizeof(Floats) / sizeof(float);
    const std::size_t whole = depth.size() - depth.size() % kLanes;
    Lanes good = ~Lanes{};  // every lane true
    for (std::size_t i = 0; i < whole; i += kLanes) {
        Floats v;
        std::memcpy(&v, depth.data() + i, sizeof v);
        good &= (v >= 0.0f) & (v <= 1.0f);
    }
    for (std::size_t k = 0; k < kLanes; ++k) {
        if (good[k] == 0) return false;
    }
    for (std::size_t i = whole; i < depth.size(); ++i) {
        if (!depth_in_range(depth[i])) return false;
    }
    return true;
}

Status check_buffers(const Buffers& b) {
    if (b.width < 1 || b.width > kMaxSceneSide || b.height < 1 || b.height > kMaxSceneSide) return Err(kBadMaps);
    const std::size_t pixels = std::size_t{b.width} * b.height;
    if (b.diffuse.size() != pixels * 4 || b.normal.size() != pixels * 4 || b.specular.size() != pixels * 4 ||
        b.depth.size() != pixels) {
        return Err(kBadMaps);
    }
    if (!depths_in_range(b.depth)) return Err(kBadMaps);
    return {};
}

// ---- Detail map -------------------------------------------------------------------

// One 8x row as separate lanes, so the neighbour differences run over
// contiguous floats. Colour is linear light; normals stay in byte units.
struct RowLanes {
    std::vector<float> a, r, g, b, nx, ny, nz, d;

    void resize(std::size_t width) {
        for (std::vector<float>* lane : {&a, &r, &g, &b, &nx, &ny, &nz, &d}) lane->resize(width);
    }

    // Columns [x0, x0 + n) of row y, lane k holding column x0 + k.
    void fill(const Buffers& buffers, std::uint32_t y, std::uint32_t x0, std::uint32_t n,
              const std::array<float, 256>& lut) {
        const std::size_t width = buffers.width;
        const std::uint8_t* diffuse = buffers.diffuse.data() + (std::size_t{y} * width + x0) * 4;
        const std::uint8_t* normal = buffers.normal.data() + (std::size_t{y} * width + x0) * 4;
        const float* depth = buffers.depth.data() + std::size_t{y} * width + x0;
        for (std::size_t x = 0; x < n; ++x) {
            a[x] = diffuse[4 * x + 3];
            r[x] = lut[diffuse[4 * x]];
            g[x] = lut[diffuse[4 * x + 1]];
            b[x] = lut[diffuse[4 * x + 2]];
            nx[x] = normal[4 * x];
            ny[x] = normal[4 * x + 1];
            nz[x] = normal[4 * x + 2];
        }
        std::memcpy(d.data(), depth, n * sizeof(float));
    }
};

// What one thread of the detail pass works in, kept between views so a view
// asks the system for no memory.
struct DetailScratch {
    RowLanes current, next;
    std::vector<float> above, below, across;

    void resize(std::size_t width) {
        current.resize(width);
        next.resize(width);
        above.resize(width);
        below.resize(width);
        across.resize(width);
    }
};

// The columns [begin, end) of rows y0..y1 - 1 in which a pixel can differ
// from a neighbour at all: from one before the first covered pixel to one
// after the last, over these rows and the rows just above and below. Two
// uncovered pixels never differ, so everything outside is 0.
struct Columns {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

// Whether any of the eight RGBA8 pixels at `p` is covered (alpha not 0).
bool any_covered8(const std::uint8_t* p) {
    static const std::uint64_t alpha = [] {
        const std::uint8_t pattern[8] = {0, 0, 0, 0xFF, 0, 0, 0, 0xFF};
        std::uint64_t mask = 0;
        std::memcpy(&mask, pattern, sizeof mask);
        return mask;
    }();
    std::uint64_t words[4];
    std::memcpy(words, p, sizeof words);
    return ((words[0] | words[1] | words[2] | words[3]) & alpha) != 0;
}

// The first covered pixel of the row in [from, to), else `to`.
std::uint32_t first_covered(const std::uint8_t* row, std::uint32_t from, std::uint32_t to) {
    std::uint32_t x = from;
    while (x + 8 <= to && !any_covered8(row + 4 * std::size_t{x})) x += 8;
    while (x < to && row[4 * std::size_t{x} + 3] == 0) ++x;
    return x;
}

// One past the last covered pixel of the row in [from, to), else `from`.
std::uint32_t end_of_covered(const std::uint8_t* row, std::uint32_t from, std::uint32_t to) {
    std::uint32_t x = to;
    while (x >= from + 8 && !any_covered8(row + 4 * std::size_t{x - 8})) x -= 8;
    while (x > from && row[4 * std::size_t{x - 1} + 3] == 0) --x;
    return x;
}

// The columns [begin, end) from the first to one past the last covered
// pixel of rows y0..y1 - 1; empty when none is covered.
Columns covered_span(const Buffers& buffers, std::uint32_t y0, std::uint32_t y1) {
    const std::uint32_t W = buffers.width;
    std::uint32_t lo = W;  // first covered column
    std::uint32_t hi = 0;  // one past the last
    for (std::uint32_t y = y0; y < y1; ++y) {
        const std::uint8_t* row = buffers.diffuse.data() + std::size_t{y} * W * 4;
        // Only the margins still thought empty are looked at.
        const std::uint32_t first = first_covered(row, 0, lo);
        if (first == lo && lo == W) continue;  // an empty row, with nothing covered yet
        lo = first;
        hi = std::max(hi, end_of_covered(row, std::max(hi, lo), W));
    }
    if (lo >= hi) return {};
    return {lo, hi};
}

Columns covered_columns(const Buffers& buffers, std::uint32_t y0, std::uint32_t y1) {
    const Columns span = covered_span(buffers, y0 > 0 ? y0 - 1 : 0, std::min(y1 + 1, buffers.height));
    if (span.begin == span.end) return {};
    return {span.begin > 0 ? span.begin - 1 : 0, std::min(span.end + 1, buffers.width)};
}

// The difference of pixel pairs (p[pi + k], q[qi + k]) for k < n, in units of
// 1/255: the coverage difference, and where both are covered also the largest
// linear colour, normal byte and clamped depth x 200 difference.
void pair_differences(const RowLanes& p, std::size_t pi, const RowLanes& q, std::size_t qi, std::size_t n,
                      float* __restrict out) {
    const float* __restrict pa = p.a.data() + pi;
    const float* __restrict qa = q.a.data() + qi;
    const float* __restrict pr = p.r.data() + pi;
    const float* __restrict qr = q.r.data() + qi;
    const float* __restrict pg = p.g.data() + pi;
    const float* __restrict qg = q.g.data() + qi;
    const float* __restrict pb = p.b.data() + pi;
    const float* __restrict qb = q.b.data() + qi;
    const float* __restrict pnx = p.nx.data() + pi;
    const float* __restrict qnx = q.nx.data() + qi;
    const float* __restrict pny = p.ny.data() + pi;
    const float* __restrict qny = q.ny.data() + qi;
    const float* __restrict pnz = p.nz.data() + pi;
    const float* __restrict qnz = q.nz.data() + qi;
    const float* __restrict pd = p.d.data() + pi;
    const float* __restrict qd = q.d.data() + qi;
    for (std::size_t k = 0; k < n; ++k) {
        const float coverage = std::fabs(pa[k] - qa[k]);
        const float colour =
            std::max(std::max(std::fabs(pr[k] - qr[k]), std::fabs(pg[k] - qg[k])), std::fabs(pb[k] - qb[k])) * 255.0f;
        const float normal =
            std::max(std::max(std::fabs(pnx[k] - qnx[k]), std::fabs(pny[k] - qny[k])), std::fabs(pnz[k] - qnz[k]));
        const float depth = std::min(std::fabs(pd[k] - qd[k]) * 200.0f, 1.0f) * 255.0f;
        const float surface = std::max(std::max(colour, normal), depth);
        const bool both = (pa[k] > 0.0f) & (qa[k] > 0.0f);
        out[k] = std::max(coverage, both ? surface : 0.0f);
    }
}

std::uint8_t to_byte(float units) {
    return static_cast<std::uint8_t>(std::min(255.0f, std::floor(units + 0.5f)));
}

// ---- Resolve ----------------------------------------------------------------------

double srgb_encode(double x) {
    return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}

std::uint8_t round_byte(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
}

// The per-pixel sums of one target row.
struct RowSums {
    std::vector<std::uint32_t> alpha;  // sum of the 64 alphas
    std::vector<float> nearest;        // nearest covered depth, at most 1
    std::vector<std::int64_t> weight, nx, ny, nz, specular;
    std::vector<double> r, g, b;

    explicit RowSums(std::size_t width)
        : alpha(width), nearest(width), weight(width), nx(width), ny(width), nz(width), specular(width), r(width),
          g(width), b(width) {}
};

void resolve_rows(const Buffers& in, std::span<const std::uint8_t> detail, Target& out, std::uint32_t y0,
                  std::uint32_t y1, bool& failed) {
    const std::uint32_t w = out.width;
    const std::size_t W = in.width;
    const auto& lut = linear::LUT();
    RowSums s(w);
    for (std::uint32_t y = y0; y < y1; ++y) {
        // Only the target pixels whose blocks hold a covered sample can be
        // covered; every other one stays zero.
        const Columns covered = covered_span(in, y * kBlock, (y + 1) * kBlock);
        const std::uint32_t x0 = covered.begin / kBlock;
        const std::uint32_t x1 = (covered.end + kBlock - 1) / kBlock;

        // Coverage and nearest covered depth from all 64 samples.
        std::fill(s.alpha.begin(), s.alpha.end(), 0u);
        std::fill(s.nearest.begin(), s.nearest.end(), 1.0f);
        for (std::uint32_t row = y * kBlock; row < (y + 1) * kBlock; ++row) {
            const std::uint8_t* diffuse = in.diffuse.data() + row * W * 4;
            const float* depth = in.depth.data() + row * W;
            for (std::uint32_t x = x0; x < x1; ++x) {
                std::uint32_t alpha = 0;
                float nearest = s.nearest[x];
                for (std::uint32_t k = x * kBlock; k < (x + 1) * kBlock; ++k) {
                    const std::uint8_t a = diffuse[4 * k + 3];
                    alpha += a;
                    nearest = ((a != 0) & (depth[k] < nearest)) ? depth[k] : nearest;
                }
                s.alpha[x] += alpha;
                s.nearest[x] = nearest;
            }
        }

        // Weighted sums over the front samples.
        std::fill(s.weight.begin(), s.weight.end(), 0);
        std::fill(s.nx.begin(), s.nx.end(), 0);
        std::fill(s.ny.begin(), s.ny.end(), 0);
        std::fill(s.nz.begin(), s.nz.end(), 0);
        std::fill(s.specular.begin(), s.specular.end(), 0);
        std::fill(s.r.begin(), s.r.end(), 0.0);
        std::fill(s.g.begin(), s.g.end(), 0.0);
        std::fill(s.b.begin(), s.b.end(), 0.0);
        for (std::uint32_t row = y * kBlock; row < (y + 1) * kBlock; ++row) {
            const std::uint8_t* diffuse = in.diffuse.data() + row * W * 4;
            const std::uint8_t* normal = in.normal.data() + row * W * 4;
            const std::uint8_t* specular = in.specular.data() + row * W * 4;
            const float* depth = in.depth.data() + row * W;
            const std::uint8_t* edge = detail.data() + row * W;
            for (std::uint32_t x = x0; x < x1; ++x) {
                if (s.alpha[x] == 0) continue;
                const float limit = s.nearest[x] + kResolveDepthTolerance;
                for (std::uint32_t k = x * kBlock; k < (x + 1) * kBlock; ++k) {
                    const std::uint32_t a = diffuse[4 * k + 3];
                    if (a == 0 || !(depth[k] <= limit)) continue;
                    const std::int64_t weight = std::int64_t{a} * (255 + 4 * std::int64_t{edge[k]});
                    s.weight[x] += weight;
                    s.r[x] += static_cast<double>(weight) * lut[diffuse[4 * k]];
                    s.g[x] += static_cast<double>(weight) * lut[diffuse[4 * k + 1]];
                    s.b[x] += static_cast<double>(weight) * lut[diffuse[4 * k + 2]];
                    s.nx[x] += weight * (2 * std::int64_t{normal[4 * k]} - 255);
                    s.ny[x] += weight * (2 * std::int64_t{normal[4 * k + 1]} - 255);
                    s.nz[x] += weight * (2 * std::int64_t{normal[4 * k + 2]} - 255);
                    s.specular[x] += weight * specular[4 * k];
                }
            }
        }

        // The target pixels of this row.
        for (std::uint32_t x = x0; x < x1; ++x) {
            const std::uint32_t t = (s.alpha[x] + 32) / 64;  // round(sum / 64), halves up
            if (t == 0) continue;
            const std::int64_t S = s.weight[x];
            if (S <= 0) {
                failed = true;
                return;
            }
            const std::size_t i = std::size_t{y} * w + x;
            const double total = static_cast<double>(S);
            std::uint8_t* diffuse = out.diffuse.data() + 4 * i;
            diffuse[0] = round_byte(srgb_encode(s.r[x] / total) * 255.0);
            diffuse[1] = round_byte(srgb_encode(s.g[x] / total) * 255.0);
            diffuse[2] = round_byte(srgb_encode(s.b[x] / total) * 255.0);
            diffuse[3] = static_cast<std::uint8_t>(t);

            std::uint8_t* normal = out.normal.data() + 4 * i;
            if (s.nx[x] == 0 && s.ny[x] == 0 && s.nz[x] == 0) {
                normal[0] = 128;  // the normals cancel out: face the camera
                normal[1] = 128;
                normal[2] = 255;
            } else {
                const double nx = static_cast<double>(s.nx[x]);
                const double ny = static_cast<double>(s.ny[x]);
                const double nz = static_cast<double>(s.nz[x]);
                const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
                normal[0] = round_byte((nx / length * 0.5 + 0.5) * 255.0);
                normal[1] = round_byte((ny / length * 0.5 + 0.5) * 255.0);
                normal[2] = round_byte((nz / length * 0.5 + 0.5) * 255.0);
            }
            normal[3] = static_cast<std::uint8_t>(t);

            const auto strength = static_cast<std::uint8_t>(std::min<std::int64_t>(255, (2 * s.specular[x] + S) / (2 * S)));
            std::uint8_t* specular = out.specular.data() + 4 * i;
            specular[0] = strength;
            specular[1] = strength;
            specular[2] = strength;
            specular[3] = static_cast<std::uint8_t>(t);

            const float d = s.nearest[x] > 0.0f ? std::min(s.nearest[x], 1.0f) : 0.0f;
            out.depth_t[i] = d;
            out.depth[i] = {static_cast<std::uint16_t>(std::lround(static_cast<double>(d) * 65535.0)),
                            static_cast<std::uint16_t>(t * 257)};
        }
    }
}

}  // namespace

namespace {

// The detail map into `detail`, and with `clamped` also the clamped-depth
// count of the rows it reads anyway.
Status detail_pass(const Buffers& buffers, std::vector<std::uint8_t>& detail, unsigned threads,
                   std::uint64_t* clamped) {
    if (Status ok = check_buffers(buffers); !ok) return ok;
    const std::uint32_t W = buffers.width;
    const std::uint32_t H = buffers.height;
    detail.resize(std::size_t{W} * H);
    std::atomic<std::uint64_t> clamped_total{0};
    const auto& lut = linear::LUT();
    for_row_ranges(H, threads, std::max(64u, kMinPixelsPerRange / W), [&](std::uint32_t y0, std::uint32_t y1) {
        const Columns cols = covered_columns(buffers, y0, y1);
        const std::uint32_t c0 = cols.begin;
        const std::uint32_t n = cols.end - cols.begin;
        for (std::uint32_t y = y0; y < y1; ++y) {
            std::uint8_t* out = detail.data() + std::size_t{y} * W;
            std::fill(out, out + c0, std::uint8_t{0});
            std::fill(out + c0 + n, out + W, std::uint8_t{0});
        }
        if (n == 0) return;

        thread_local DetailScratch scratch;
        scratch.resize(W);
        RowLanes& current = scratch.current;
        RowLanes& next = scratch.next;
        std::vector<float>& above = scratch.above;    // differences to the row above; 0 at the top
        std::vector<float>& below = scratch.below;
        std::vector<float>& across = scratch.across;  // across[k]: column c0 + k against c0 + k + 1
        std::fill_n(above.begin(), n, 0.0f);
        std::uint64_t clamped_here = 0;
        current.fill(buffers, y0, c0, n, lut);
        if (y0 > 0) {
            next.fill(buffers, y0 - 1, c0, n, lut);
            pair_differences(next, 0, current, 0, n, above.data());
        }
        for (std::uint32_t y = y0; y < y1; ++y) {
            if (clamped) {
                // Covered, at or beyond a plane; the depths passed check_buffers.
                // Read once into plain values: the branch-free test is meant bitwise.
                for (std::uint32_t x = 0; x < n; ++x) {
                    const float a = current.a[x], d = current.d[x];
                    clamped_here += (a != 0.0f) & ((d <= 0.0f) | (d >= 1.0f));
                }
            }
            if (y + 1 < H) {
                next.fill(buffers, y + 1, c0, n, lut);
                pair_differences(current, 0, next, 0, n, below.data());
            } else {
                std::fill_n(below.begin(), n, 0.0f);
            }
            // The last column's right neighbour is beyond the image or uncovered.
            if (n > 1) pair_differences(current, 0, current, 1, n - 1, across.data());
            across[n - 1] = 0.0f;
            // So is the first column's left neighbour, when there is one.
            std::uint8_t* out = detail.data() + std::size_t{y} * W + c0;
            out[0] = to_byte(std::max(std::max(across[0], above[0]), below[0]));
            for (std::uint32_t x = 1; x < n; ++x) {
                out[x] = to_byte(std::max(std::max(across[x - 1], across[x]), std::max(above[x], below[x])));
            }
            std::swap(above, below);
            std::swap(current, next);
        }
        clamped_total += clamped_here;
    });
    if (clamped) *clamped = clamped_total.load();
    return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> detail_map(const Buffers& buffers, unsigned threads) {
    std::vector<std::uint8_t> detail;
    if (Status st = detail_pass(buffers, detail, threads, nullptr); !st) return st.failure();
    return detail;
}

Result<std::vector<std::uint8_t>> detail_map_counting_clamped(const Buffers& buffers, std::uint64_t& clamped,
                                                               unsigned threads) {
    std::vector<std::uint8_t> detail;
    if (Status st = detail_pass(buffers, detail, threads, &clamped); !st) return st.failure();
    return detail;
}

Status detail_map_into(const Buffers& buffers, std::vector<std::uint8_t>& detail, std::uint64_t& clamped,
                       unsigned threads) {
    return detail_pass(buffers, detail, threads, &clamped);
}

std::vector<std::uint8_t> detail_image(std::span<const std::uint8_t> detail, const Buffers& buffers) {
    const std::size_t pixels = std::min(detail.size(), buffers.diffuse.size() / 4);
    std::vector<std::uint8_t> image(pixels * 4);
    // Split like the passes, in runs of 64 Ki pixels; every pixel is its own.
    constexpr std::size_t kRun = 65536;
    const auto runs = static_cast<std::uint32_t>((pixels + kRun - 1) / kRun);
    for_row_ranges(runs, 0, 1, [&](std::uint32_t r0, std::uint32_t r1) {
        const std::size_t end = std::min(pixels, std::size_t{r1} * kRun);
        for (std::size_t i = std::size_t{r0} * kRun; i < end; ++i) {
            image[4 * i] = detail[i];
            image[4 * i + 1] = detail[i];
            image[4 * i + 2] = detail[i];
            image[4 * i + 3] = buffers.diffuse[4 * i + 3];
        }
    });
    return image;
}

Result<Target> resolve(const Buffers& buffers, std::span<const std::uint8_t> detail, std::uint32_t width,
                       std::uint32_t height, unsigned threads) {
    Target out;
    if (Status st = resolve_into(buffers, detail, width, height, out, threads); !st) return st.failure();
    return out;
}

Status resolve_into(const Buffers& buffers, std::span<const std::uint8_t> detail, std::uint32_t width,
                    std::uint32_t height, Target& out, unsigned threads) {
    if (Status ok = check_buffers(buffers); !ok) return ok;
    if (width < 1 || width > kMaxTargetSide || height < 1 || height > kMaxTargetSide) {
        return Err("ongeldige target-afmetingen");
    }
    if (buffers.width != width * kBlock || buffers.height != height * kBlock ||
        detail.size() != std::size_t{buffers.width} * buffers.height) {
        return Err("ongeldige 8× resolve-afmetingen");
    }

    out.width = width;
    out.height = height;
    const std::size_t pixels = std::size_t{width} * height;
    out.diffuse.assign(pixels * 4, 0);
    out.normal.assign(pixels * 4, 0);
    out.specular.assign(pixels * 4, 0);
    out.depth.assign(pixels, {0, 0});
    out.depth_t.assign(pixels, 0.0f);

    std::atomic<bool> failed{false};
    for_row_ranges(height, threads, std::max(4u, kMinPixelsPerRange / buffers.width / kBlock),
                   [&](std::uint32_t y0, std::uint32_t y1) {
        bool range_failed = false;
        resolve_rows(buffers, detail, out, y0, y1, range_failed);
        if (range_failed) failed.store(true);
    });
    if (failed.load()) return Err("ongeldige depth/coverage in GPU-resultaat");
    return {};
}

void binarize_alpha(Target& target) {
    const std::size_t pixels = target.depth.size();
    for (std::size_t i = 0; i < pixels; ++i) {
        if (target.diffuse[4 * i + 3] >= 128) {
            target.diffuse[4 * i + 3] = 255;
            target.normal[4 * i + 3] = 255;
            target.specular[4 * i + 3] = 255;
            target.depth[i][1] = 65535;
        } else {
            std::fill_n(target.diffuse.begin() + 4 * i, 4, 0);
            std::fill_n(target.normal.begin() + 4 * i, 4, 0);
            std::fill_n(target.specular.begin() + 4 * i, 4, 0);
            target.depth[i] = {0, 0};
            target.depth_t[i] = 0.0f;
        }
    }
}

std::vector<DepthSample> depth_samples(const Target& target) {
    std::vector<DepthSample> samples(target.depth.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = {static_cast<double>(target.depth_t[i]), static_cast<double>(target.depth[i][1]) / 65535.0};
    }
    return samples;
}

std::uint64_t clamped_depth_count(const Buffers& buffers) {
    const std::size_t pixels = std::min(buffers.depth.size(), buffers.diffuse.size() / 4);
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        const float d = buffers.depth[i];
        count += (buffers.diffuse[4 * i + 3] != 0 && (d <= 0.0f || d >= 1.0f)) ? 1 : 0;
    }
    return count;
}

std::vector<Result<std::vector<std::uint8_t>>> encode_cell_pngs(const Target& target, const DepthFormat& depth) {
    std::array<std::optional<Result<std::vector<std::uint8_t>>>, 4> encoded;
    // The depth map's samples first: its encoder is the slowest to finish.
    // Small cells are encoded in a row: waking the pool would cost more.
    const auto encode = [&](unsigned m) {
        Result<std::vector<std::uint8_t>> png = Err(std::string());
        try {
            switch (m) {
                case 0: png = encode_depth_png_fmt(target.width, target.height, depth_samples(target), depth); break;
                case 1: png = encode_rgba_png(target.diffuse, target.width, target.height, true); break;
                case 2: png = encode_rgba_png(target.normal, target.width, target.height, false); break;
                default: png = encode_rgba_png(target.specular, target.width, target.height, false); break;
            }
            // The encoders reserve room for the raw image; a file kept for the
            // atlases keeps only its own bytes.
            if (png) png->shrink_to_fit();
        } catch (const std::exception& e) {
            png = Err(std::string(e.what()));
        }
        encoded[m] = std::move(png);
    };
    if (std::size_t{target.width} * target.height < kMinPixelsToShare) {
        for (unsigned m = 0; m < 4; ++m) encode(m);
    } else {
        RowPool::get().run(4, encode);
    }
    // Diffuse, depth, normal, specular.
    std::vector<Result<std::vector<std::uint8_t>>> out;
    out.reserve(4);
    for (unsigned task : {1u, 0u, 2u, 3u}) out.push_back(std::move(*encoded[task]));
    return out;
}

Result<std::vector<std::uint8_t>> stored_depth_preview(std::span<const std::uint8_t> png, std::uint32_t width,
                                                       std::uint32_t height, const DepthFormat& format) {
    constexpr std::uint32_t kMaxCellSide = 256;
    auto raw = export_set::decode_depth_native(png, width, height, kMaxCellSide, format);
    if (!raw) return Err(std::move(raw).error().message);
    return export_set::depth_display_rgba(*raw, format);
}

}  // namespace vtr::production
