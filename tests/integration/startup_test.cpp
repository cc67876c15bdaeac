// The dedicated executable from the outside: start-up, the command line,
// printing, the log file, exit codes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "tests/support/process.h"
#include "tests/support/script_client.h"

namespace {

std::vector<std::string> ded_args(const temp_dir& dir, std::vector<std::string> rest) {
    std::vector<std::string> argv = {ded_binary(), "+set", "basedir", dir.path};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

// Both executables (the full program without a window): the same core with
// the terminal as its console.
TEST(Startup, EchoThenQuitPrintsBannerFirstAndExitsZero) {
    std::vector<std::string> binaries = {ded_binary()};
    if (std::filesystem::exists(client_binary())) binaries.push_back(client_binary());
    for (const std::string& binary : binaries) {
        SCOPED_TRACE(binary);
        temp_dir dir;
        std::vector<std::string> argv = ded_args(dir, {"+echo", "hello", "+quit"});
        argv[0] = binary;
        if (binary == client_binary()) argv.insert(argv.begin() + 1, {"+set", "headless", "1"});
        auto r = run_process(argv, "", "", 10000);
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        size_t banner = r.out.find("====== *****BelvoTarnex2 Initialized ======");
        size_t hello = r.out.find("hello\n");
        ASSERT_NE(banner, std::string::npos) << r.out;
        ASSERT_NE(hello, std::string::npos) << r.out;
        EXPECT_LT(banner, hello) << "the + commands run in the first frame, after start-up";
    }
}

TEST(Startup, FiftyArgumentsStartFiftyOneEndWithArgcError) {
    temp_dir dir;
    // argv[0] is "exe"; "+set basedir <dir>" is three words, "+quit" one.
    std::vector<std::string> words = {"+set", "basedir", dir.path};
    while (words.size() < 48) words.push_back("x");
    words.push_back("+quit");
    ASSERT_EQ(words.size(), 49u);
    std::vector<std::string> argv = {ded_binary()};
    argv.insert(argv.end(), words.begin(), words.end());
    auto ok = run_process(argv);
    EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;

    argv.insert(argv.end() - 1, "y");
    auto too_many = run_process(argv);
    EXPECT_EQ(too_many.exit_code, 1);
    EXPECT_NE((too_many.out + too_many.err).find("argc > MAX_NUM_ARGVS"), std::string::npos)
        << too_many.out << too_many.err;
}

TEST(Startup, BytesOutsidePrintableRangeSplitWords) {
    temp_dir dir;
    // 0xE9 in the middle of a word splits it in two.
    auto r = run_process(ded_args(dir, {"+echo", "[ab\xe9" "cd]", "+quit"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[ab cd]\n"), std::string::npos) << r.out;
}

TEST(Startup, LongArgumentArrivesEmpty) {
    temp_dir dir;
    std::string long_word(130, 'a');
    auto r = run_process(ded_args(dir, {"+echo", "[", long_word, "]", "+quit"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find(long_word), std::string::npos);
    EXPECT_NE(r.out.find("[ ]\n"), std::string::npos) << r.out;
}

TEST(Startup, TimescaleAboveLimitIsForcedTo400) {
    temp_dir dir;
    auto r = run_process(ded_args(dir, {"+set", "timescale", "1000", "+echo", "$timescale", "+quit"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\n400\n"), std::string::npos) << r.out;
}

TEST(Startup, LogfileOneTruncatesThreeAppends) {
    temp_dir dir;
    auto first = run_process(ded_args(dir, {"+set", "logfile", "1", "+echo", "^1red", "+quit"}));
    ASSERT_EQ(first.exit_code, 0) << first.err;
    std::string log = dir.read("basekv/kconsole.log");
    EXPECT_NE(log.find("red\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("^1"), std::string::npos) << "colour codes stay out of the log";
    EXPECT_EQ(log.find('\x03'), std::string::npos) << "markers stay out of the log";

    run_process(ded_args(dir, {"+set", "logfile", "1", "+echo", "again", "+quit"}));
    log = dir.read("basekv/kconsole.log");
    EXPECT_EQ(log.find("red"), std::string::npos) << "logfile 1 truncates";
    EXPECT_NE(log.find("again"), std::string::npos);

    run_process(ded_args(dir, {"+set", "logfile", "3", "+echo", "third", "+quit"}));
    run_process(ded_args(dir, {"+set", "logfile", "3", "+echo", "fourth", "+quit"}));
    log = dir.read("basekv/kconsole.log");
    EXPECT_NE(log.find("again"), std::string::npos) << "logfile 3 appends";
    EXPECT_NE(log.find("third"), std::string::npos);
    EXPECT_NE(log.find("fourth"), std::string::npos);
}

// With logfile 2 every print is flushed: the log holds a line while the
// server still runs and waits for input.
TEST(Startup, LogfileTwoHoldsEachLineWhileRunning) {
    temp_dir dir;
    ded_server server({"+set", "basedir", dir.path, "+set", "logfile", "2", "+echo", "logged-while-running", "+echo",
                       "printed-after"});
    // The second line reached the terminal, so the first was written before.
    ASSERT_TRUE(server.wait_for("printed-after\n")) << server.output();
    ASSERT_TRUE(server.running());
    std::string log = dir.read("basekv/kconsole.log");
    EXPECT_NE(log.find("logged-while-running\n"), std::string::npos) << log;
    EXPECT_TRUE(server.running());
}

// A fatal error ends the program with exit code 1 and closes the log with
// the error block. The fatal error here: the server's port is taken.
TEST(Startup, FatalErrorWritesTheBlockToTheLogAndExitsOne) {
    int taken = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    std::string port = std::to_string(ntohs(address.sin_port));

    temp_dir dir;
    install_game_data(dir, std::string(T2_TEST_MODULES_DIR) + "/good/" + Sys_GameLibraryName());
    auto r = run_process(ded_args(dir, {"+set", "logfile", "1", "+set", "ip", "127.0.0.1", "+set", "port", port,
                                        "+map", "arena"}),
                         "", "", 10000);
    close(taken);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    std::string message = "Couldn't allocate dedicated server IP port on 127.0.0.1:" + port + ".";
    EXPECT_NE(r.err.find(message + "\n"), std::string::npos) << r.err;
    std::string log = dir.read("basekv/kconsole.log");
    std::string block = "Fatal Error\n*****************************\n" + message + "\n*****************************\n";
    ASSERT_GE(log.size(), block.size()) << log;
    EXPECT_EQ(log.substr(log.size() - block.size()), block) << "the block ends the log: " << log;
    EXPECT_NE(log.find("Initialized"), std::string::npos) << "the log holds what came before: " << log;
}

// A pipe where the log would go is never opened (opening it would block
// until a reader came): the program says so and runs on.
TEST(Startup, ALogThatIsNotARegularFileIsRefused) {
    temp_dir dir;
    std::filesystem::create_directories(dir.path + "/basekv");
    ASSERT_EQ(mkfifo((dir.path + "/basekv/kconsole.log").c_str(), 0600), 0);
    auto r = run_process(ded_args(dir, {"+set", "logfile", "1", "+echo", "still-here", "+quit"}), "", "", 10000);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("still-here"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, "couldn't open"), 1) << "reported once: " << r.out;
}

TEST(Startup, StartupScriptsRunInOrder) {
    temp_dir dir;
    dir.write("basekv/default.cfg", "echo from-default\n");
    dir.write("basekv/skeldaconfig.cfg", "echo from-config\n");
    dir.write("basekv/autoexec.cfg", "echo from-autoexec\n");
    dir.write("basekv/postinit.cfg", "echo from-postinit\n");
    auto r = run_process(ded_args(dir, {"+echo", "from-plus", "+quit"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    size_t d = r.out.find("from-default"), c = r.out.find("from-config"), a = r.out.find("from-autoexec"),
           p = r.out.find("from-postinit"), plus = r.out.find("from-plus");
    ASSERT_NE(d, std::string::npos) << r.out;
    ASSERT_NE(c, std::string::npos) << r.out;
    ASSERT_NE(a, std::string::npos) << r.out;
    ASSERT_NE(p, std::string::npos) << r.out;
    ASSERT_NE(plus, std::string::npos) << r.out;
    EXPECT_LT(d, c);
    EXPECT_LT(c, a);
    EXPECT_LT(a, p);
    EXPECT_LT(p, plus);
}

TEST(Startup, DedicatedConsoleReadsStandardInput) {
    temp_dir dir;
    auto r = run_process(ded_args(dir, {}), "echo typed-line\nquit\n");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("typed-line\n"), std::string::npos) << r.out;
}

// A typed line longer than the input buffer is dropped whole: no part of
// it, its end included, runs as a command, and the next line runs.
TEST(Startup, AnOverlongTypedLineRunsNoPartOfIt) {
    for (size_t length : {4100u, 5000u, 9000u}) {
        SCOPED_TRACE(length);
        temp_dir dir;
        std::string input = "echo " + std::string(length, 'a') + ";echo tail-ran\necho next-line\nquit\n";
        auto r = run_process(ded_args(dir, {}), input, "", 10000);
        ASSERT_FALSE(r.timed_out) << r.out.substr(0, 2000);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.find("tail-ran"), std::string::npos) << r.out.substr(0, 2000);
        EXPECT_EQ(r.out.find("aaaa"), std::string::npos) << r.out.substr(0, 2000);
        EXPECT_NE(r.out.find("next-line\n"), std::string::npos) << r.out.substr(0, 2000);
    }
}

// SIGTERM and SIGINT stop the program as `quit` does: exit code 0, the game
// shut down, and what was still buffered in the log and in a recording
// demo written out.
TEST(Startup, TermAndIntQuitAndWriteOutTheLogAndTheDemo) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        temp_dir dir;
        install_game_data(dir, std::string(T2_TEST_MODULES_DIR) + "/good/" + Sys_GameLibraryName());
        ded_server server({"+set", "basedir", dir.path, "+set", "logfile", "1", "+map", "arena", "+serverrecord",
                           "stopped"});
        ASSERT_TRUE(server.wait_for("recording to ")) << server.output();
        ASSERT_EQ(kill(server.pid, sig), 0);
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 250 && done == 0; i++) {
            done = waitpid(server.pid, &status, WNOHANG);
            if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(done, server.pid) << "still running: " << server.output();
        server.pid = -1;
        ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal: " << server.output();
        EXPECT_EQ(WEXITSTATUS(status), 0) << server.output();
        std::string log = dir.read("basekv/kconsole.log");
        EXPECT_NE(log.find("Initialized"), std::string::npos) << log;
        EXPECT_NE(log.find("recording to "), std::string::npos) << log;
        std::string demo = file_bytes(dir.path + "/basekv/demos/stopped.dm2");
        EXPECT_GT(demo.size(), 4u) << "the first block of the demo was written out";
    }
}

TEST(Startup, EndOfInputIsNotQuit) {
    temp_dir dir;
    // With standard input closed at once the server keeps running; it is
    // stopped by the time limit, not by reading end of input.
    auto r = run_process(ded_args(dir, {}), "", "", 1500);
    EXPECT_TRUE(r.timed_out) << r.out << r.err;
    EXPECT_NE(r.out.find("Initialized"), std::string::npos);
}

}  // namespace
