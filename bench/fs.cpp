// Filesystem speed against plain POSIX calls on the same data:
// - looking up 10,000 names in a pack of 10,000 members, against opening
//   10,000 loose files;
// - loading a 1 MB pack member and a 1 MB zip member, against reading a
//   1 MB loose file;
// - loose lookups in another letter case (cached directory listings) and
//   misses in a directory of 10,000 files, against exact-case opens.
// Each benchmark times both sides and reports fs_us, posix_us and their
// ratio (fs / posix) per iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "tests/support/archive_writer.cpp"

namespace {

// Times filesystem calls and plain POSIX calls one after the other within each iteration, on a
// tree of files made once in a temporary directory. Each benchmark fetches tree() before its loop,
// so building the files and starting the filesystem are not timed. In the loops, a to b is the
// filesystem side and b to c the POSIX side; only the first becomes the iteration time, while both
// sums go to report. Counts or lengths that do not fit the fixture mark the run as failed.
constexpr int MEMBERS = 10000;
constexpr int MIXED = 1000;
constexpr size_t BIG = 1 << 20;

// The names for the filesystem are relative to basekv, while loose_paths and miss_paths are full
// paths for POSIX. The entries of mixed_real are relative too, so their user adds the directory.
// Lists of a pair match index by index.
struct bench_tree {
    std::string root;
    std::vector<std::string> member_names, loose_paths, mixed_folded, mixed_real, miss_names, miss_paths;
};

void age_directory(const std::string& path) {
    // Listings of directories changed in the last two seconds are taken
    // again on every use; data directories are normally old.
    timespec old[2];
    clock_gettime(CLOCK_REALTIME, &old[0]);
    old[0].tv_sec -= 3600;
    // Entry 0 is the access time and entry 1 the modification time; both go back one hour.
    old[1] = old[0];
    utimensat(AT_FDCWD, path.c_str(), old, 0);
}

// The seed is fixed, so every run gets the same bytes and timings stay comparable.
std::string pseudo_random(size_t size) {
    std::string out(size, '\0');
    uint32_t x = 12345;
    for (char& c : out) {
        // Unsigned overflow wraps, which gives the generator its modulus of 2^32. The first step
        // turns 12345 into 3554416254.
        x = x * 1103515245 + 12345;
        // Six bits of the state select one of 64 characters from 32 to 95, so a byte carries at
        // most six bits of information. The first state gives 54236 after the shift, 28 after the
        // modulo, and so character 60.
        c = (char)((x >> 16) % 64 + 32);  // compressible, but not trivially
    }
    return out;
}

const bench_tree& tree() {
    static bench_tree t = [] {
        bench_tree t;
        // mkdtemp replaces the X characters in place, so the string holds the real directory name
        // afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "t2bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) abort();
        t.root = pattern;
        std::string base = t.root + "/basekv";
        std::vector<archive_entry> members;
        for (int i = 0; i < MEMBERS; i++) {
            // Pack members are spread over 100 directories, so 1234 becomes dir34/file1234.dat,
            // whereas the loose files all share one directory.
            std::string name = "dir" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".dat";
            t.member_names.push_back(name);
            members.push_back({name, "member " + std::to_string(i)});
            std::string loose = base + "/loose/file" + std::to_string(i) + ".dat";
            t.loose_paths.push_back(loose);
            // These names are never written. They lie in the directory of the loose files, so a
            // miss has to be told apart from 10,000 existing entries.
            t.miss_names.push_back("loose/absent" + std::to_string(i) + ".dat");
            t.miss_paths.push_back(base + "/loose/absent" + std::to_string(i) + ".dat");
        }
        std::string big = pseudo_random(BIG);
        // The same bytes go into the pack, the zip and a loose file, so the load benchmarks differ
        // in the container and not in the data. This member is not in member_names, so the lookup
        // count stays at MEMBERS.
        members.push_back({"big/one.bin", big});
        write_bytes(base + "/pak0.pak", pack_image(members));
        if (!write_zip(base + "/z.pkz", {{"big/zipped.bin", big}})) abort();
        write_bytes(base + "/loose/big.bin", big);
        for (const std::string& p : t.loose_paths) write_bytes(p, "loose");
        for (int i = 0; i < MIXED; i++) {
            std::string real = "Mixed/Case/File" + std::to_string(i) + ".Txt";
            write_bytes(base + "/" + real, "mixed");
            t.mixed_real.push_back(real);
            std::string folded = real;
            // The cast matters because tolower is undefined for negative values other than EOF.
            for (char& c : folded) c = (char)tolower((unsigned char)c);
            t.mixed_folded.push_back(folded);
        }
        // Must follow the last write, because creating an entry renews the modification time of
        // its directory.
        for (const char* d : {"", "/loose", "/Mixed", "/Mixed/Case", "/big"}) age_directory(base + d);
        age_directory(t.root);

        Com_InitCommandCore();
        static char sink[4096];
        Com_BeginRedirect(1, sink, sizeof sink, [](int, char* b) { b[0] = 0; });
        Cvar_Get("basedir", ".", CV_NOSET | CV_LOCAL_ONLY);
        // basedir has to point at the new tree before FS_InitFilesystem runs. It is registered
        // with CV_NOSET, hence the forced set.
        Cvar_ForceSet("basedir", t.root.c_str());
        FS_InitFilesystem();
        std::atexit([] {
            FS_Shutdown();
            std::error_code ignored;
            std::filesystem::remove_all(tree().root, ignored);
        });
        return t;
    }();
    return t;
}

using clock_type = std::chrono::steady_clock;

double micros(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// Takes totals over all iterations; kAvgIterations divides them by the iteration count. Totals of
// 3000 and 1500 over 10 iterations show as 300 and 150, with a ratio of 2, which needs no
// averaging.
void report(benchmark::State& state, double fs_us, double posix_us) {
    state.counters["fs_us"] = benchmark::Counter(fs_us, benchmark::Counter::kAvgIterations);
    state.counters["posix_us"] = benchmark::Counter(posix_us, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = posix_us > 0 ? fs_us / posix_us : 0;
}

// The descriptor is already closed on return, so only its sign may be used: negative means the
// open failed.
int posix_open_close(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
    return fd;
}

// 10,000 names found in a pack of 10,000 members (lookup and open), against
// opening and closing 10,000 loose files.
void BM_PackLookup10k(benchmark::State& state) {
    const bench_tree& t = tree();
    double fs_total = 0, posix_total = 0;
    for (auto _ : state) {
        auto a = clock_type::now();
        int found = 0;
        for (const std::string& name : t.member_names) {
            int handle = 0;
            // A negative length means the name was not found, and then there is no handle to
            // close. Closing inside the loop keeps the number of open handles at one and matches
            // the POSIX side, which closes too.
            if (FS_FOpenFile(name.c_str(), &handle, FS_MODE_READ) >= 0) {
                found++;
                FS_FCloseFile(handle);
            }
        }
        auto b = clock_type::now();
        int opened = 0;
        for (const std::string& path : t.loose_paths) opened += posix_open_close(path) >= 0;
        auto c = clock_type::now();
        if (found != MEMBERS || opened != MEMBERS) state.SkipWithError("fixture incomplete");
        fs_total += micros(a, b);
        posix_total += micros(b, c);
        // SetIterationTime takes seconds, so the microseconds are divided by a million. The POSIX
        // part is thereby left out of the reported time.
        state.SetIterationTime(micros(a, b) / 1e6);
    }
    report(state, fs_total, posix_total);
}
BENCHMARK(BM_PackLookup10k)->UseManualTime()->Unit(benchmark::kMillisecond);

void load_against_posix(benchmark::State& state, const char* member) {
    const bench_tree& t = tree();
    std::string loose = t.root + "/basekv/loose/big.bin";
    // Allocated once before the loop, so the POSIX time has no allocation in it, while the
    // filesystem time includes obtaining and freeing its buffer.
    std::vector<char> posix_buffer(BIG + 1);
    double fs_total = 0, posix_total = 0;
    for (auto _ : state) {
        auto a = clock_type::now();
        void* data = nullptr;
        int length = FS_LoadFile(member, &data);
        if (length == (int)BIG) FS_FreeFile(data);
        auto b = clock_type::now();
        int fd = open(loose.c_str(), O_RDONLY);
        struct stat st;
        fstat(fd, &st);
        ssize_t got = read(fd, posix_buffer.data(), (size_t)st.st_size);
        close(fd);
        auto c = clock_type::now();
        // A short read or a failed open shows up here as a wrong length.
        if (length != (int)BIG || got != (ssize_t)BIG) state.SkipWithError("fixture incomplete");
        fs_total += micros(a, b);
        posix_total += micros(b, c);
        state.SetIterationTime(micros(a, b) / 1e6);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)BIG);
    report(state, fs_total, posix_total);
}

void BM_LoadPackMember1MB(benchmark::State& state) { load_against_posix(state, "big/one.bin"); }
BENCHMARK(BM_LoadPackMember1MB)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_LoadZipMember1MB(benchmark::State& state) { load_against_posix(state, "big/zipped.bin"); }
BENCHMARK(BM_LoadZipMember1MB)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 1,000 loose files asked for in lower case while the disk has mixed case,
// against exact-case POSIX opens of the same files.
void BM_LooseLookupOtherCase(benchmark::State& state) {
    const bench_tree& t = tree();
    double fs_total = 0, posix_total = 0;
    for (auto _ : state) {
        auto a = clock_type::now();
        int found = 0;
        // No buffer is asked for, so only the returned length counts and there is nothing to free.
        for (const std::string& name : t.mixed_folded) found += FS_LoadFile(name.c_str(), nullptr, FS_LOOSE_ONLY) >= 0;
        auto b = clock_type::now();
        int opened = 0;
        // Joining the path is part of the POSIX time here.
        for (const std::string& real : t.mixed_real) opened += posix_open_close(t.root + "/basekv/" + real) >= 0;
        auto c = clock_type::now();
        if (found != MIXED || opened != MIXED) state.SkipWithError("fixture incomplete");
        fs_total += micros(a, b);
        posix_total += micros(b, c);
        state.SetIterationTime(micros(a, b) / 1e6);
    }
    report(state, fs_total, posix_total);
}
BENCHMARK(BM_LooseLookupOtherCase)->UseManualTime()->Unit(benchmark::kMillisecond);

// 10,000 misses in a directory of 10,000 files: each costs a failed open and
// a look in the cached listing, never a scan of the directory.
void BM_LooseMissInBigDirectory(benchmark::State& state) {
    const bench_tree& t = tree();
    double fs_total = 0, posix_total = 0;
    for (auto _ : state) {
        auto a = clock_type::now();
        int found = 0;
        for (const std::string& name : t.miss_names) found += FS_LoadFile(name.c_str(), nullptr, FS_LOOSE_ONLY) >= 0;
        auto b = clock_type::now();
        int opened = 0;
        for (const std::string& path : t.miss_paths) opened += posix_open_close(path) >= 0;
        auto c = clock_type::now();
        // Success is the error in this benchmark: a single hit means that the names are not all
        // absent.
        if (found || opened) state.SkipWithError("fixture incomplete");
        fs_total += micros(a, b);
        posix_total += micros(b, c);
        state.SetIterationTime(micros(a, b) / 1e6);
    }
    report(state, fs_total, posix_total);
}
BENCHMARK(BM_LooseMissInBigDirectory)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
