// Opening through the window what is no regular file: a named pipe or a device under a picture's
// name is refused at once with the open error, and the shown picture stays.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "viewer_fixture.h"

namespace viewer_test {
namespace {

// Should an open block on the FIFO after all, this opens the FIFO's other end after a while and
// closes it again, so that the blocked open returns (and the test fails) instead of hanging.
class FifoRescue {
public:
    explicit FifoRescue(std::string Fifo) : fifo_(std::move(Fifo)), thread_([this] { Watch(); }) {}
    FifoRescue(const FifoRescue&) = delete;
    FifoRescue& operator=(const FifoRescue&) = delete;
    ~FifoRescue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    bool Rescued() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rescued_;
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) {
            rescued_ = true;
            const int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
        }
    }

    std::string fifo_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool rescued_ = false;
    std::thread thread_;
};

TEST_F(ViewerTest, PipeOrDeviceNamedAsAPictureGivesTheOpenErrorAtOnce) {
    WriteQuadrantBmp(Path("good.bmp"), 16, 16);
    ASSERT_EQ(mkfifo(Path("x.bmp").c_str(), 0666), 0);
    fs::create_symlink("/dev/null", dir_ / "null.jpg");
    Open(Path("good.bmp"));
    ASSERT_TRUE(errors_.empty());
    plat::TGraphic* shown = F->Image1->Picture.Graphic();
    for (const std::string name : {"x.bmp", "null.jpg"}) {
        SCOPED_TRACE(name);
        errors_.clear();
        {
            FifoRescue rescue(Path("x.bmp"));
            Open(Path(name));
            EXPECT_FALSE(rescue.Rescued()) << "the open blocked";
        }
        EXPECT_EQ(errors_.size(), 1u);
        if (errors_.size() != 1) continue;
        EXPECT_EQ(errors_[0], "ﾌｧｲﾙ " + Path(name) + " は開けません.");
        EXPECT_EQ(F->Image1->Picture.Graphic(), shown);
        EXPECT_EQ(MenuState(), "1 0 0");
    }
}

}  // namespace
}  // namespace viewer_test
