/*
 * Runs the descriptor writers against real pipes and the program-wide writers against in-memory
 * ones. The large-write tests drain the pipe on a second thread, since a writer would otherwise
 * block once the pipe is full. Tests that replace the program's writers put the old ones back at
 * the end, because that state is shared by the whole process.
 */
#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

// Reads fd until the end of the stream.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the stream, which comes only once every write end is closed. An error
    // also ends the loop, with the bytes read so far.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class CollectingWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    return Error();
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

TEST(FdWriterTest, WritesEveryByteOfALargeWrite) {
  std::string data(4 << 20, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 4096 shifts the pattern from block to block,
  // so swapped neighbouring blocks would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  for (bool non_blocking : {false, true}) {
    auto [pipe, err] = MakePipe();
    ASSERT_FALSE(err) << err.Text();
    if (non_blocking) {
      // A full pipe now fails with EAGAIN instead of blocking, which leads Write into its poll
      // branch.
      ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK), 0);
    }
    std::string got;
    std::thread reader([&, fd = pipe.read.get()] { got = ReadAll(fd); });
    {
      auto w = NewFdWriter(std::move(pipe.write));
      EXPECT_FALSE(w->Write(data)) << non_blocking;
    }  // the owning writer closes the write end, so the reader sees the end
    reader.join();
    EXPECT_TRUE(got == data) << "non-blocking " << non_blocking << ": got " << got.size();
  }
}

TEST(FdWriterTest, ConcurrentWritesDoNotInterleave) {
  auto [pipe, err] = MakePipe();
  ASSERT_FALSE(err) << err.Text();
  constexpr size_t kBlock = 256 * 1024;  // far above the atomic pipe write size
  constexpr int kBlocksEach = 8;
  std::string got;
  std::thread reader([&, fd = pipe.read.get()] { got = ReadAll(fd); });
  // This writer does not own the descriptor, so the write end stays open until the reset below.
  auto w = NewFdWriter(pipe.write.get());
  std::vector<std::thread> writers;
  for (char c : {'a', 'b', 'c'}) {
    writers.emplace_back([&, c] {
      std::string block(kBlock, c);
      for (int i = 0; i < kBlocksEach; ++i) EXPECT_FALSE(w->Write(block));
    });
  }
  for (auto& t : writers) t.join();
  // Without this close the reader would never see the end of the stream and its join would hang.
  pipe.write.reset();
  reader.join();
  // Three writers with 8 blocks of 262144 bytes each make 6291456 bytes.
  ASSERT_EQ(got.size(), 3 * kBlocksEach * kBlock);
  // Whole blocks at block-aligned offsets: no write was split by another.
  for (size_t at = 0; at < got.size(); at += kBlock) {
    auto begin = got.begin() + static_cast<std::ptrdiff_t>(at);
    ASSERT_EQ(static_cast<size_t>(std::count(begin, begin + kBlock, got[at])), kBlock)
        << "block at " << at;
  }
}

TEST(FdWriterTest, ReportsAClosedReader) {
  struct sigaction ignore {};
  // By default SIGPIPE would end the test process; when it is ignored, write fails with EPIPE
  // instead.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  auto [pipe, err] = MakePipe();
  ASSERT_FALSE(err) << err.Text();
  pipe.read.reset();
  Error werr = NewFdWriter(pipe.write.get())->Write("x");
  EXPECT_EQ(werr.Text(), "write: Broken pipe");
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(MakePipeTest, EndsAreCloseOnExec) {
  auto [pipe, err] = MakePipe();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(::fcntl(pipe.read.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pipe.write.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(ProgramWritersTest, SwitchAndFollow) {
  auto old_out = Stdout();
  auto old_err = Stderr();
  ASSERT_NE(old_out, nullptr);
  ASSERT_NE(old_err, nullptr);
  // Obtained before either switch, so the two writes below show that it looks up its target each
  // time.
  auto follower = CurrentStderr();
  auto out = std::make_shared<CollectingWriter>();
  auto err1 = std::make_shared<CollectingWriter>();
  auto err2 = std::make_shared<CollectingWriter>();
  SetStdout(out);
  SetStderr(err1);
  EXPECT_EQ(Stdout(), out);
  EXPECT_EQ(Stderr(), err1);
  EXPECT_FALSE(follower->Write("one "));
  SetStderr(err2);
  EXPECT_FALSE(follower->Write("two"));
  EXPECT_EQ(err1->text(), "one ");
  EXPECT_EQ(err2->text(), "two");
  EXPECT_EQ(out->text(), "");
  SetStdout(old_out);
  SetStderr(old_err);
  EXPECT_EQ(Stdout(), old_out);
}

TEST(ProgramWritersTest, SwappingWhileWritingIsSafe) {
  auto old_err = Stderr();
  auto a = std::make_shared<CollectingWriter>();
  auto b = std::make_shared<CollectingWriter>();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) EXPECT_FALSE(CurrentStderr()->Write("x"));
  });
  for (int i = 0; i < 1000; ++i) SetStderr(i % 2 ? a : b);
  stop.store(true);
  // Joined before the old writer is put back, so the loop cannot go on writing to it, and both
  // texts are final when read.
  writer.join();
  SetStderr(old_err);
  std::string all = a->text() + b->text();
  // Checks the content and not the count: timing decides how many writes each writer gets, and the
  // earliest may still go to old_err.
  EXPECT_EQ(all.find_first_not_of('x'), std::string::npos);
}

}  // namespace
}  // namespace base
