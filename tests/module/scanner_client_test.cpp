// The malware-scanner exchange against a scanner stand-in on a Unix socket that the
// tests start: verdicts, framing, and every way a scanner can fail to answer.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "module/module_settings.h"
#include "module/scanner_client.h"
#include "module/socket_client.h"
#include "tests/support/temp_dir.h"

namespace {

enum class Scanner {
    kAnswers,      // reads the whole request, answers its byte
    kSilent,       // reads the whole request, never answers
    kClosesEarly,  // accepts and closes at once
    kSlowReader,   // reads in small pieces with pauses, then answers its byte
    kNeverReads,   // accepts and reads nothing until the test is done
};

// Accepts one connection and plays its part; what it read is in received() after stop().
class FakeScanner {
  public:
    FakeScanner(const std::string& path, Scanner behaviour, unsigned char answer = 0)
        : path_(path), behaviour_(behaviour), answer_(answer) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        unlink(path.c_str());
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        EXPECT_EQ(pipe(done_), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeScanner() { stop(); }

    void stop() {
        if (!thread_.joinable()) return;
        (void)!write(done_[1], "x", 1);
        thread_.join();
        close(listener_);
        close(done_[0]);
        close(done_[1]);
        unlink(path_.c_str());
    }
    const std::string& received() const { return received_; }

  private:
    // Reads until the request is whole (8-byte length, then the data) or the peer closes.
    void read_request(int fd, size_t piece, useconds_t pause) {
        char buf[65536];
        for (;;) {
            if (received_.size() >= 8) {
                uint64_t length = 0;
                for (int i = 0; i < 8; i++) length = (length << 8) | static_cast<unsigned char>(received_[i]);
                if (received_.size() - 8 >= length) return;
            }
            ssize_t n = read(fd, buf, piece);
            if (n <= 0) return;
            received_.append(buf, static_cast<size_t>(n));
            if (pause) usleep(pause);
        }
    }
    // Until the test is done, or the client went away when the scanner reads.
    void wait_done(int fd) {
        pollfd p[2] = {{done_[0], POLLIN, 0}, {fd, POLLRDHUP, 0}};
        poll(p, behaviour_ == Scanner::kNeverReads ? 1 : 2, -1);
    }
    void run() {
        pollfd p[2] = {{listener_, POLLIN, 0}, {done_[0], POLLIN, 0}};
        if (poll(p, 2, -1) <= 0 || (p[0].revents & POLLIN) == 0) return;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        switch (behaviour_) {
            case Scanner::kAnswers:
                read_request(fd, 65536, 0);
                (void)!write(fd, &answer_, 1);
                break;
            case Scanner::kSlowReader:
                read_request(fd, 8192, 200);
                (void)!write(fd, &answer_, 1);
                break;
            case Scanner::kSilent:
                read_request(fd, 65536, 0);
                wait_done(fd);
                break;
            case Scanner::kClosesEarly:
                break;
            case Scanner::kNeverReads:
                wait_done(fd);
                break;
        }
        close(fd);
    }

    std::string path_;
    Scanner behaviour_;
    unsigned char answer_;
    int listener_ = -1;
    int done_[2] = {-1, -1};
    std::thread thread_;
    std::string received_;
};

class ScannerExchange : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_.path();
        path_ = dir_ + "/scanner.sock";
    }

    int check(const std::string& data) {
        return malware_scanner_check(path_.c_str(), 0, reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size());
    }

    test_support::TempDir temp_;
    std::string dir_;
    std::string path_;
};

std::string request_of(const std::string& data) {
    std::string frame(8, '\0');
    for (int i = 0; i < 8; i++) frame[7 - i] = static_cast<char>((uint64_t{data.size()} >> (8 * i)) & 0xff);
    return frame + data;
}

TEST_F(ScannerExchange, SendsLengthAndDataAndReadsTheVerdictByte) {
    struct Case {
        unsigned char answer;
        int result;
    };
    for (Case c : {Case{1, kScannerMalware}, Case{0, kScannerClean}, Case{2, kScannerClean},
                   Case{0xff, kScannerClean}}) {
        FakeScanner scanner(path_, Scanner::kAnswers, c.answer);
        std::string data(5120, 'x');
        data[0] = '<';
        EXPECT_EQ(check(data), c.result) << int{c.answer};
        scanner.stop();
        ASSERT_EQ(scanner.received().size(), 8u + 5120u);
        EXPECT_EQ(scanner.received().substr(0, 8), std::string("\0\0\0\0\0\0\x14\0", 8));
        EXPECT_EQ(scanner.received().substr(8), data);
        EXPECT_EQ(*socket_slot(kSocketScanner), -1) << "the connection is closed after its answer";
    }
}

TEST_F(ScannerExchange, TwoPiecesGoAsOneRequestOfBoth) {
    // Held bytes and a write past the hold buffer: one length, then each piece in order,
    // also to a reader that takes them a little at a time.
    std::string held = "hello\n";
    std::string write(512 * 1024, 'A');
    write[0] = '<';
    for (Scanner behaviour : {Scanner::kAnswers, Scanner::kSlowReader}) {
        FakeScanner scanner(path_, behaviour, 1);
        EXPECT_EQ(malware_scanner_check_pieces(path_.c_str(), 0, reinterpret_cast<const unsigned char*>(held.data()),
                                               held.size(), reinterpret_cast<const unsigned char*>(write.data()),
                                               write.size()),
                  kScannerMalware);
        scanner.stop();
        EXPECT_TRUE(scanner.received() == request_of(held + write))
            << "received " << scanner.received().size() << " bytes";
    }
}

TEST_F(ScannerExchange, WritesALargeBufferWholeToASlowReader) {
    // Several times what a Unix socket buffer takes at once.
    std::string data(1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4096);
    FakeScanner scanner(path_, Scanner::kSlowReader, 1);
    EXPECT_EQ(check(data), kScannerMalware);
    scanner.stop();
    EXPECT_TRUE(scanner.received() == request_of(data))
        << "received " << scanner.received().size() << " bytes";
}

TEST_F(ScannerExchange, ScannerThatFailsLetsTheDataThrough) {
    struct Case {
        const char* name;
        Scanner behaviour;
        size_t data_size;
    };
    for (Case c :
         {Case{"never answers", Scanner::kSilent, 100}, Case{"closes early", Scanner::kClosesEarly, 100},
          Case{"closes early, large data", Scanner::kClosesEarly, 4 * 1024 * 1024},
          Case{"never reads a large request", Scanner::kNeverReads, 4 * 1024 * 1024}}) {
        FakeScanner scanner(path_, c.behaviour, 1);
        EXPECT_EQ(check(std::string(c.data_size, 'm')), kScannerNoAnswer) << c.name;
        EXPECT_EQ(*socket_slot(kSocketScanner), -1) << c.name;
    }
}

TEST_F(ScannerExchange, UnreachableScannerIsForgottenUntilTheSettingsAreReadAgain) {
    EXPECT_EQ(check("data"), kScannerUnreachable);

    ModuleSettings* settings = module_settings();
    std::string path = path_;
    settings->mw_scanner_socket = path.c_str();
    DataBuffer* data = data_buffer_new(4);
    memcpy(data->bytes, "data", 4);
    data->length = 4;
    EXPECT_EQ(malware_scanner_check_buffer(data), 0);
    EXPECT_EQ(settings->mw_scanner_socket, nullptr);

    // A scanner listening now is not asked: the path was forgotten.
    FakeScanner scanner(path_, Scanner::kAnswers, 1);
    EXPECT_EQ(malware_scanner_check_buffer(data), 0);
    // With the path set again (a new settings reading) it is asked and blocks.
    settings->mw_scanner_socket = path.c_str();
    EXPECT_EQ(malware_scanner_check_buffer(data), 1);
    scanner.stop();
    EXPECT_EQ(scanner.received(), request_of("data"));
    settings->mw_scanner_socket = nullptr;
    data_buffer_free(data);
}

TEST(ScannerAnswer, OnlyTheByteOneIsMalware) {
    const unsigned char one = 1, zero = 0;
    EXPECT_EQ(scanner_answer_verdict(&one, 1), kScannerMalware);
    EXPECT_EQ(scanner_answer_verdict(&zero, 1), kScannerClean);
    EXPECT_EQ(scanner_answer_verdict(&one, 0), kScannerNoAnswer) << "closed before answering";
    EXPECT_EQ(scanner_answer_verdict(&one, -1), kScannerNoAnswer) << "failed read";
    EXPECT_EQ(scanner_answer_verdict(nullptr, 1), kScannerNoAnswer);
}

}  // namespace
