#include "picconv/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "jpeg_picture/jpeg.h"
#include "picconv/convert_file.h"
#include "picconv/input_list.h"
#include "picconv/progress_line.h"
#include "platform/cores.h"
#include "platform/format.h"
#include "platform/picture.h"
#include "platform/read_ahead.h"

namespace picconv {

namespace {

enum class Outcome { Converted, Failed, Skipped };

struct Job {
    std::string input;
    std::string output;
    OutputKind kind = OutputKind::Bmp;
    std::string refusal;       // known before any work: the output is taken
    std::string failure;       // known before any work: the input cannot be read
    bool inSubfolder = false;  // under -r: the output's folder may yet have to be made
};

struct Result {
    Outcome outcome = Outcome::Failed;
    std::vector<std::string> warnings;
    FailureInfo failure;
};

// A file's identity, so that links and other spellings of one file compare equal.
using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> IdOfDescriptor(int Fd) {
    struct stat st {};
    if (::fstat(Fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// Err and the counts, shared by the workers; every line is written whole under the lock.
class Reporter {
public:
    Reporter(std::ostream& Err, Language L, bool Progress, int Columns, std::size_t Count)
        : err_(Err), lang_(L), progress_(Progress), columns_(Columns), count_(Count) {}

    void Started(const std::string& Name) {
        std::lock_guard guard(lock_);
        ++started_;
        if (progress_)
            err_ << kClearLine << ProgressLine(started_, count_, Name, columns_) << std::flush;
    }

    void Finished(const std::string& Name, const Result& R) {
        std::lock_guard guard(lock_);
        switch (R.outcome) {
            case Outcome::Converted: ++converted_; break;
            case Outcome::Failed: ++failed_; break;
            case Outcome::Skipped: ++skipped_; break;
        }
        if (!R.warnings.empty()) ++warned_;
        if (R.warnings.empty() && R.outcome != Outcome::Failed) return;
        std::string lines;
        for (const std::string& w : R.warnings)
            lines += "picconv: " + Name + ": " + OneLine(Say(lang_, txt::Warning, {w})) + "\n";
        if (R.outcome == Outcome::Failed)
            lines += "picconv: " + Name + ": " + OneLine(R.failure.text) + "\n";
        if (progress_) err_ << kClearLine;
        err_ << lines << std::flush;
    }

    void End(bool Summary) {
        std::lock_guard guard(lock_);
        if (progress_) err_ << kClearLine;
        if (Summary) {
            err_ << Say(lang_, txt::Summary,
                        {std::int64_t(converted_), std::int64_t(failed_), std::int64_t(skipped_)});
            if (warned_ > 0) err_ << Say(lang_, txt::SummaryWarnings, {std::int64_t(warned_)});
            err_ << "\n";
        }
        err_ << std::flush;
    }

    int Status() const { return failed_ > 0 ? 1 : warned_ > 0 ? 2 : 0; }

private:
    static constexpr const char* kClearLine = "\r\033[K";
    std::mutex lock_;
    std::ostream& err_;
    Language lang_;
    bool progress_;
    int columns_;
    std::size_t count_;
    std::size_t started_ = 0, converted_ = 0, failed_ = 0, skipped_ = 0, warned_ = 0;
};

bool MakeFolder(const std::string& Folder, std::ostream& Err, Language L) {
    std::error_code ec;
    std::filesystem::create_directories(Folder, ec);
    if (!ec && std::filesystem::is_directory(Folder)) return true;
    const std::string why = ec ? ec.message() : std::string(std::strerror(ENOTDIR));
    Err << "picconv: " << OneLine(Say(L, txt::CannotMakeFolder, {Folder, why})) << "\n";
    return false;
}

// A named input as another mount's view of it would show it: through FUSE the same file has
// another device and inode, so only its size, times and content tell it. The change time is
// among them because no one can set it: a copy made with its modification time kept (cp -p)
// is not taken for the input.
struct InputLook {
    std::string name;
    off_t size;
    timespec modified;
    timespec changed;
};

bool SameTime(const timespec& A, const timespec& B) {
    return A.tv_sec == B.tv_sec && A.tv_nsec == B.tv_nsec;
}

struct Plan {
    std::vector<Job> jobs;
    std::set<FileId> inputs;       // every input's identity, read or not: no output may replace one
    std::vector<InputLook> looks;  // of each named regular one
    std::vector<std::int64_t> sizes;  // of each named one, for the order the workers take them in
};

bool SameContent(const std::string& A, const std::string& B) {
    const int a = ::open(A.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int b = ::open(B.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool same = a >= 0 && b >= 0;
    std::vector<char> x(std::size_t{1} << 20), y(x.size());
    while (same) {
        const ssize_t n = ::read(a, x.data(), x.size());
        if (n <= 0) {
            same = n == 0 && ::read(b, y.data(), 1) == 0;
            break;
        }
        std::size_t got = 0;
        for (ssize_t m; got < static_cast<std::size_t>(n) &&
                        (m = ::read(b, y.data() + got, static_cast<std::size_t>(n) - got)) > 0;)
            got += static_cast<std::size_t>(m);
        same =
            got == static_cast<std::size_t>(n) && std::equal(x.begin(), x.begin() + n, y.begin());
    }
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
    return same;
}

// The input that the existing regular file Output (its status St) looks like, if any.
const InputLook* LookAlike(const Plan& P, const std::string& Output, const struct stat& St) {
    for (const InputLook& in : P.looks) {
        if (in.size == St.st_size && SameTime(in.modified, St.st_mtim) &&
            SameTime(in.changed, St.st_ctim) && SameContent(in.name, Output))
            return &in;
    }
    return nullptr;
}

// Made before any work so that the first of two inputs of one output name wins whatever order
// the workers take them in.
Plan MakePlan(std::vector<Source> Sources, const Options& o, Language L) {
    Plan plan;
    plan.jobs.reserve(Sources.size());
    plan.sizes.reserve(Sources.size());
    for (const Source& source : Sources) {
        const std::string& input = source.Path;
        struct stat st {};
        const bool named = input != "-";
        const bool regular =
            (named ? ::stat(input.c_str(), &st) : ::fstat(STDIN_FILENO, &st)) == 0 &&
            S_ISREG(st.st_mode);
        if (regular) plan.inputs.insert(FileId{st.st_dev, st.st_ino});
        if (regular && named) plan.looks.push_back({input, st.st_size, st.st_mtim, st.st_ctim});
        plan.sizes.push_back(regular && named ? st.st_size : 0);
    }
    std::map<std::string, std::size_t> written;  // output -> the job of the input it comes from
    for (Source& source : Sources) {
        Job job;
        job.input = std::move(source.Path);
        job.failure = std::move(source.Failure);
        if (o.Output.empty()) {
            job.inSubfolder = !source.Subfolder.empty();
            const std::string folder =
                job.inSubfolder ? o.Folder + "/" + source.Subfolder : o.Folder;
            job.output = OutputInFolder(folder, job.input, *o.To);
            job.kind = *o.To;
            std::error_code ec;
            std::string key = std::filesystem::weakly_canonical(job.output, ec).string();
            if (ec) key = job.output;
            const auto [it, fresh] = written.emplace(std::move(key), plan.jobs.size());
            if (!fresh && job.failure.empty())
                job.refusal = Say(L, txt::WrittenFrom, {job.output, plan.jobs[it->second].input});
        } else {
            job.output = o.Output;
            job.kind = o.To ? *o.To : *KindOfOutput(o.Output);
        }
        plan.jobs.push_back(std::move(job));
    }
    return plan;
}

// Several workers take the largest files first, so that the batch does not end with one large
// file converting while the other workers sit idle; one takes them in their order.
std::vector<std::size_t> OrderOfWork(const std::vector<std::int64_t>& Sizes, int Workers) {
    std::vector<std::size_t> order(Sizes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (Workers > 1) {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return Sizes[a] > Sizes[b]; });
    }
    return order;
}

class Batch {
public:
    Batch(std::vector<Source> Sources, Options& O, std::ostream& Out, std::ostream& Err, Language L,
          bool ShowProgress, int Columns)
        : o_(O),
          out_(Out),
          lang_(L),
          plan_(MakePlan(std::move(Sources), O, L)),
          // A folder or a list is a batch even when it holds one picture.
          batch_(plan_.jobs.size() > 1 || O.Recursive || !O.FilesFrom.empty()),
          reporter_(Err, L, ShowProgress && batch_ && !O.Quiet, Columns, plan_.jobs.size()),
          workers_(static_cast<int>(std::min<std::size_t>(
              static_cast<std::size_t>(O.Jobs ? *O.Jobs : plat::UsableCores()),
              plan_.jobs.size()))),
          order_(OrderOfWork(plan_.sizes, workers_)),
          hinted_(static_cast<std::size_t>(workers_)) {
        O.SpareCore = workers_ < plat::UsableCores();
        // A decode in strips shares the cores the workers leave.
        jpegpic::SetDecodeThreads(std::max(1, plat::UsableCores() / std::max(1, workers_)));
    }

    int Run() {
        if (workers_ <= 1) {
            Work();
        } else {
            std::vector<std::thread> pool;
            pool.reserve(static_cast<std::size_t>(workers_));
            for (int k = 0; k < workers_; ++k) {
                try {
                    pool.emplace_back([this] { Work(); });
                } catch (const std::system_error&) {
                    break;  // no more threads to be had: the ones running share the files
                }
            }
            if (pool.empty()) Work();
            for (std::thread& t : pool) t.join();
            std::sort(retry_.begin(), retry_.end());
            for (const std::size_t i : retry_) reporter_.Finished(ShownName(i), Convert(i));
        }
        reporter_.End(batch_ && !o_.Quiet);
        return reporter_.Status();
    }

private:
    void Work() {
        for (;;) {
            const std::size_t taken = next_.fetch_add(1);
            if (taken >= plan_.jobs.size()) return;
            HintAhead(taken);
            const std::size_t i = order_[taken];
            reporter_.Started(ShownName(i));
            Result r = Convert(i);
            // Beside other workers the memory may have been theirs: only a failure alone counts.
            if (r.outcome == Outcome::Failed && r.failure.outOfMemory && workers_ > 1) {
                std::lock_guard guard(retryLock_);
                retry_.push_back(i);
                continue;
            }
            reporter_.Finished(ShownName(i), r);
        }
    }

    // While each worker converts a file, the kernel reads in the one it or another takes next: on
    // a cold disk every worker would otherwise wait for its next file's first bytes, and more so
    // while the disk is busy with the outputs written before. The first files are taken at once.
    void HintAhead(std::size_t Taken) {
        const std::size_t until =
            std::min(plan_.jobs.size(), Taken + 1 + static_cast<std::size_t>(workers_));
        for (std::size_t h = hinted_.load(); h < until;) {
            if (!hinted_.compare_exchange_weak(h, h + 1)) continue;
            const std::size_t i = order_[h];
            if (plan_.sizes[i] > 0 && plan_.jobs[i].refusal.empty())
                plat::HintRead(plan_.jobs[i].input, plan_.sizes[i]);
            ++h;
        }
    }

    std::string ShownName(std::size_t I) const {
        const std::string& input = plan_.jobs[I].input;
        return input == "-" ? std::string(In(lang_, txt::StandardInput)) : OneLine(input);
    }

    Result Convert(std::size_t I) {
        const Job& job = plan_.jobs[I];
        if (std::optional<Result> refused = RefusedBeforeWriting(job)) return *refused;
        Result r;
        if (job.inSubfolder && !MakeOutputFolder(job, r)) return r;
        try {
            r.warnings = ConvertFile(job.input, job.output, job.kind, o_, out_, lang_);
            r.outcome = Outcome::Converted;
        } catch (...) {
            r.failure = DescribeFailure(lang_, std::current_exception(), job.output);
        }
        return r;
    }

    // Under -r, the folder below -d that the output goes in.
    bool MakeOutputFolder(const Job& job, Result& r) const {
        const std::filesystem::path folder = std::filesystem::path(job.output).parent_path();
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (!ec && std::filesystem::is_directory(folder)) return true;
        const std::string why = ec ? ec.message() : std::string(std::strerror(ENOTDIR));
        r.failure.text = Say(lang_, txt::CannotMakeFolder, {folder.string(), why});
        return false;
    }

    // The checks of an output before anything is written to it.
    std::optional<Result> RefusedBeforeWriting(const Job& job) const {
        auto failed = [](std::string Text) {
            Result r;
            r.failure.text = std::move(Text);
            return std::optional<Result>(std::move(r));
        };
        auto skipped = [] {
            Result r;
            r.outcome = Outcome::Skipped;
            return std::optional<Result>(std::move(r));
        };
        if (!job.failure.empty()) return failed(job.failure);
        if (job.output == "-") {
            if (const auto id = IdOfDescriptor(STDOUT_FILENO); id && plan_.inputs.count(*id))
                return failed(Say(lang_, txt::IsAnInput, {In(lang_, txt::StandardOutput)}));
        } else if (struct stat st{}; ::stat(job.output.c_str(), &st) == 0) {
            if (plan_.inputs.count(FileId{st.st_dev, st.st_ino}))
                return failed(Say(lang_, txt::IsAnInput, {job.output}));
            if (const InputLook* input =
                    S_ISREG(st.st_mode) ? LookAlike(plan_, job.output, st) : nullptr)
                return failed(
                    Say(lang_, txt::LooksLikeAnInput, {OneLine(job.output), OneLine(input->name)}));
            if (!job.refusal.empty()) return failed(job.refusal);
            if (o_.NoClobber) return skipped();
            if (!S_ISREG(st.st_mode))
                return failed(PlatformText(
                    lang_,
                    plat::Format(plat::msg::SFCreateError, {plat::ExpandFileName(job.output)})));
        } else if (struct stat link{}; o_.NoClobber && ::lstat(job.output.c_str(), &link) == 0) {
            return skipped();  // a dangling link is an output that exists
        }
        if (!job.refusal.empty()) return failed(job.refusal);
        return std::nullopt;
    }

    const Options& o_;
    std::ostream& out_;
    Language lang_;
    const Plan plan_;
    const bool batch_;
    Reporter reporter_;
    const int workers_;
    const std::vector<std::size_t> order_;
    std::atomic<std::size_t> hinted_;
    std::atomic<std::size_t> next_{0};
    std::vector<std::size_t> retry_;  // out of memory beside other workers: tried again alone
    std::mutex retryLock_;
};

}  // namespace

int RunBatch(Options O, std::ostream& Out, std::ostream& Err, Language L, bool ShowProgress,
             int Columns) {
    std::vector<Source> sources;
    try {
        sources = ListInputs(O, L);
    } catch (const std::runtime_error& e) {
        Err << "picconv: " << OneLine(e.what()) << "\n";
        return 1;
    }
    if (!O.Folder.empty() && !MakeFolder(O.Folder, Err, L)) return 1;
    Batch batch(std::move(sources), O, Out, Err, L, ShowProgress, Columns);
    return batch.Run();
}

}  // namespace picconv
