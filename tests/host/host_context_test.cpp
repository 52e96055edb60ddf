/*
 * Tests how a lone Escape key press is told apart from escape sequences that begin with the same
 * byte. It first checks plain strings through LoneEscapeIn, then a live pseudo-terminal through
 * TerminalEscapeHeld with a HostContext. The terminal test also checks three things: the first
 * TerminalEscapeHeld call leaves the terminal unbuffered and unechoed, each call consumes what was
 * pending, and RestoreTerminal brings back the local flags captured beforehand.
 */
#include "host/host_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace standin {
namespace {

// One test input and whether it should count as a lone Escape; keys names the case in failure
// messages.
struct KeysCase {
    std::string input;  // bytes a terminal sends
    bool escape;
    const char* keys;
};

// By these cases, input counts only when its last byte is an Escape that starts nothing. This
// holds after typing, after a second Escape, or after complete sequences. Alt+x, a cut-short
// "\x1b[", and sequences whose final byte is not Escape do not count.
TEST(LoneEscapeIn, OnlyAPressOfTheEscapeKeyCounts) {
    const KeysCase cases[] = {
        {"\x1b", true, "Escape"},
        {"abc\x1b", true, "typing, then Escape"},
        {"\x1b\x1b", true, "Escape twice"},
        {"\x1b[A", false, "Up"},
        {"\x1bOA", false, "Up in application mode"},
        {"\x1b[1;5C", false, "Ctrl+Right"},
        {"\x1b[15~", false, "F5"},
        {"\x1bOP", false, "F1"},
        {"\x1b[200~text\x1b[201~", false, "bracketed paste"},
        {"\x1bx", false, "Alt+x"},
        {"\x1b[A\x1b[B\x1b", true, "Up, Down, Escape"},
        {"\x1b[", false, "a cut-short sequence"},
        {"", false, "nothing"},
        {"q\n", false, "other keys"},
    };
    // Streaming the keys label makes a failing case name itself.
    for (const KeysCase& c : cases) EXPECT_EQ(LoneEscapeIn(c.input), c.escape) << c.keys;
}

// A pseudo-terminal: what the host reads on the terminal side is what is written to the other.
class PseudoTerminal {
  public:
    // On any failure to open, grant or unlock the master, terminal_ stays -1, so Open() reports
    // false and the test skips instead of failing. O_NOCTTY keeps the pseudo-terminal from
    // becoming the test process's controlling terminal.
    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char* name = ptsname(master_);
        if (name != nullptr) terminal_ = open(name, O_RDWR | O_NOCTTY);
    }
    // Closes only descriptors that were actually opened; -1 is left alone.
    ~PseudoTerminal() {
        if (terminal_ >= 0) close(terminal_);
        if (master_ >= 0) close(master_);
    }
    // A copy would close the same two descriptors a second time.
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool Open() const { return terminal_ >= 0; }
    int Terminal() const { return terminal_; }
    // Types bytes and waits until the terminal side can read them.
    bool Type(const std::string& bytes) const {
        // A short write counts as a failure, so Type never reports success with part of the keys
        // unsent.
        if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            return false;
        }
        // Waits up to 5000 ms for input on the terminal side, so TerminalEscapeHeld finds the
        // bytes already readable. Only a ready count of exactly 1 is success; a timeout gives 0.
        pollfd p{terminal_, POLLIN, 0};
        return poll(&p, 1, 5000) == 1;
    }

  private:
    int master_ = -1;
    int terminal_ = -1;
};

TEST(TerminalEscapeHeld, ReadsKeysFromTheTerminalAndPutsItBack) {
    PseudoTerminal pty;
    if (!pty.Open()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    // Captured before the host touches the terminal, so the flags after RestoreTerminal can be
    // compared with the untouched state.
    termios before{};
    ASSERT_EQ(tcgetattr(pty.Terminal(), &before), 0);
    HostContext host(0);
    // With nothing typed the result is false, yet this call already switches the terminal mode, as
    // the next check shows.
    EXPECT_FALSE(TerminalEscapeHeld(host, pty.Terminal()));  // nothing typed
    termios raw{};
    ASSERT_EQ(tcgetattr(pty.Terminal(), &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);  // keys arrive unbuffered and unechoed

    // Checked in order against the same host. The "x" case shows that an Escape press is consumed
    // when read, rather than staying held.
    const KeysCase keys[] = {{"\x1b[A", false, "Up"},
                             {"\x1b", true, "Escape"},
                             {"x", false, "the Escape press was read: it is not held any more"},
                             {"\x1b[B\x1b", true, "Down, Escape"},
                             {"\x1bOQ", false, "F2"}};
    for (const KeysCase& k : keys) {
        ASSERT_TRUE(pty.Type(k.input)) << k.keys;
        EXPECT_EQ(TerminalEscapeHeld(host, pty.Terminal()), k.escape) << k.keys;
    }
    // A further call with nothing new typed is false, because the previous call read everything
    // that was pending.
    EXPECT_FALSE(TerminalEscapeHeld(host, pty.Terminal()));  // everything pending was read

    RestoreTerminal(host);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.Terminal(), &after), 0);
    // Only the local flags, which hold ICANON and ECHO, are compared with the state before the
    // host ran.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    HostContext notATerminal(0);
    // A descriptor of -1 gives false rather than an error.
    EXPECT_FALSE(TerminalEscapeHeld(notATerminal, -1));
}

}  // namespace
}  // namespace standin
