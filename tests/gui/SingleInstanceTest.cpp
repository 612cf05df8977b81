// The single-instance rule on a real X server (Xvfb in CI): foreign windows are made with xcb
// and the program itself is started to see its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gui/shell/KestrixApp.h"
#include "gui/shell/X11Windows.h"

namespace kestrix {
namespace {

class SingleInstanceTest : public ::testing::Test {
  protected:
    // One connection for the whole run: an X server resets when its last client leaves, and a
    // connection made during the reset fails.
    static void SetUpTestSuite() {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            return;
        }
        c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c) != 0) {
            xcb_disconnect(c);
            c = nullptr;
        }
    }
    static void TearDownTestSuite() {
        if (c != nullptr) {
            xcb_disconnect(c);
            c = nullptr;
        }
    }
    void SetUp() override {
        if (c == nullptr) {
            GTEST_SKIP() << "no X server (run under xvfb-run)";
        }
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    }
    void TearDown() override {
        if (c != nullptr) {
            for (xcb_window_t w : windows) {
                xcb_destroy_window(c, w);
            }
            Sync();
        }
    }

    xcb_window_t MakeWindow(const std::string& title, bool mapped) {
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 10, 10, 100, 80, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (!title.empty()) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                static_cast<uint32_t>(title.size()), title.data());
        }
        if (mapped) {
            xcb_map_window(c, w);
        }
        Sync();
        windows.push_back(w);
        return w;
    }
    void Sync() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
    bool IsMapped(xcb_window_t w) {
        Sync();
        auto* reply = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        const bool mapped = reply != nullptr && reply->map_state != XCB_MAP_STATE_UNMAPPED;
        free(reply);
        return mapped;
    }
    // With `errors`, the program's standard error goes to that file and it starts as from su:
    // without a runtime folder.
    static pid_t StartProgram(const char* errors = nullptr) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (errors != nullptr) {
                if (freopen(errors, "w", stderr) == nullptr) _exit(126);
                unsetenv("XDG_RUNTIME_DIR");
            }
            // A real window on the test's X server, whatever the test run asks of Qt.
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            execl(KESTRIX_PROGRAM, KESTRIX_PROGRAM, static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
    // Runs the program and returns its exit status, or -1 when it had to be stopped.
    int RunProgram() {
        const pid_t pid = StartProgram();
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(50 * 1000);
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }

    // Waits for the program's main window.
    static bool WaitForWindow() {
        for (int i = 0; i < 600; ++i) {
            CX11Session session;
            if (session.FindByTitle("Dravon2").has_value()) return true;
            usleep(50 * 1000);
        }
        return false;
    }

    static inline xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    std::vector<xcb_window_t> windows;
};

TEST_F(SingleInstanceTest, WholeTitleIgnoringCase) {
    MakeWindow("Dravon2 - notes", true);
    MakeWindow("xDravon", true);
    MakeWindow("", true);
    EXPECT_FALSE(CKestrixApp::FindRunningInstance()) << "only whole titles count";
    MakeWindow("dRaVoN", true);
    EXPECT_TRUE(CKestrixApp::FindRunningInstance());
}

TEST_F(SingleInstanceTest, MinimisedInstanceIsRestoredInTitleOrder) {
    const xcb_window_t dravon2 = MakeWindow("Dravon2", false);
    const xcb_window_t selvar = MakeWindow("SELVAR", false);
    EXPECT_TRUE(CKestrixApp::FindRunningInstance());
    EXPECT_TRUE(IsMapped(selvar)) << "\"Selvar\" is looked for first";
    EXPECT_FALSE(IsMapped(dravon2));
}

TEST_F(SingleInstanceTest, SecondCopyLeavesWithStatusOne) {
    const xcb_window_t foreign = MakeWindow("dRaVoN", false);
    EXPECT_EQ(RunProgram(), 1);
    EXPECT_TRUE(IsMapped(foreign)) << "the running instance was brought forward";
}

TEST_F(SingleInstanceTest, RunningProgramKeepsASecondCopyOut) {
    const pid_t first = StartProgram();
    const bool shown = WaitForWindow();
    EXPECT_TRUE(shown) << "the first copy shows its window titled Dravon2";
    if (shown) {
        EXPECT_EQ(RunProgram(), 1);
    }
    kill(first, SIGTERM);
    waitpid(first, nullptr, 0);
}

TEST_F(SingleInstanceTest, StartsQuietlyWithoutARuntimeFolder) {
    // Started by su or over ssh there is no session runtime folder; the program makes its own
    // private one instead of letting Qt warn on the terminal.
    char errors[] = "/tmp/kestrix-stderr-XXXXXX";
    const int fd = mkstemp(errors);
    ASSERT_GE(fd, 0);
    close(fd);
    const pid_t program = StartProgram(errors);
    EXPECT_TRUE(WaitForWindow());
    kill(program, SIGTERM);
    waitpid(program, nullptr, 0);
    std::string text;
    if (FILE* f = fopen(errors, "r")) {
        char buffer[4096];
        size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
        fclose(f);
    }
    unlink(errors);
    EXPECT_EQ(text.find("XDG_RUNTIME_DIR"), std::string::npos) << text;
    EXPECT_EQ(text.find("QStandardPaths"), std::string::npos) << text;
}

// Without an X server (a native Wayland session) the title search finds nothing: the first
// copy is found through its channel in the user's runtime folder, and a second copy leaves
// with status 1.
TEST(WaylandSingleInstance, SecondCopyWithoutAnXServerLeavesWithStatusOne) {
    char folder[] = "/tmp/kestrix-wayland-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    auto start = [&folder] {
        const pid_t pid = fork();
        if (pid == 0) {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("XDG_RUNTIME_DIR", folder, 1);
            execl(KESTRIX_PROGRAM, KESTRIX_PROGRAM, static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    };
    auto waitExit = [](pid_t pid) {
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            usleep(50 * 1000);
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -2;
    };
    const pid_t first = start();
    const std::string socket = std::string(folder) + "/kestrix-instance";
    bool listening = false;
    for (int i = 0; i < 600 && !listening; ++i) {
        listening = access(socket.c_str(), F_OK) == 0;
        if (!listening) usleep(50 * 1000);
    }
    EXPECT_TRUE(listening) << "the first copy listens in its runtime folder";
    if (listening) {
        EXPECT_EQ(waitExit(start()), 1);
    }
    kill(first, SIGTERM);
    waitpid(first, nullptr, 0);
    std::string clean = std::string("rm -rf ") + folder;
    EXPECT_EQ(std::system(clean.c_str()), 0);
}

TEST(TitleMatch, CaseInsensitiveWholeText) {
    EXPECT_TRUE(SameTitleIgnoringCase("dRaVoN", "Dravon"));
    EXPECT_FALSE(SameTitleIgnoringCase("Dravon", "Dravon2"));
    EXPECT_FALSE(SameTitleIgnoringCase("", "Dravon"));
}

}  // namespace
}  // namespace kestrix
