/*
 * Reads one line of input a byte at a time, so bytes past the line end remain for the next reader.
 * ReadLine takes bytes up to "\n". ReadSecret puts a terminal into non-echo, non-canonical mode
 * and handles line end, editing and interrupt bytes itself. A guard object restores the saved mode
 * on every return after that.
 */
#include "lib/tui/input_line.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/tui/errors.h"
#include "lib/tui/terminal.h"

namespace orvik::tui {

namespace {

// ReadByte returns 1 and the byte, 0 at end of input, -1 on error.
int ReadByte(int fd, char& c) {
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return 1;
    if (n == 0) return 0;
    // errno is only meaningful when read returned -1, and EINTR just retries the read.
    if (errno != EINTR) return -1;
  }
}

// DropLastChar removes the last UTF-8 character of s.
void DropLastChar(std::string& s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    s.pop_back();
    // UTF-8 continuation bytes have top bits 10, so popping continues until a lead or ASCII byte
    // has gone. For "aé" (61 C3 A9) this pops A9, then C3, leaving "a". On an empty string nothing
    // happens.
    if ((c & 0xc0) != 0x80) return;
  }
}

}  // namespace

base::Result<std::string> ReadLine(int fd) {
  std::string line;
  // any separates an empty line ("\n" gives "") from end of input before any byte (kErrEOF).
  bool any = false;
  char c;
  while (true) {
    int r = ReadByte(fd, c);
    if (r < 0) return base::Errorf("reading input: {}", std::strerror(errno));
    if (r == 0) {
      if (!any) return base::kErrEOF;
      break;
    }
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  // Drops the "\r" of a "\r\n" line end. For "first\r\n" this gives "first".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

base::Result<std::string> ReadSecret(int fd) {
  if (!IsTerminal(fd)) return ReadLine(fd);
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    return base::Errorf("could not read terminal mode: {}", std::strerror(errno));
  }
  termios quiet = saved;
  // Non-canonical, so the editing keys and ctrl+c come to us and the
  // terminal cannot be left without echo by a signal.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // With ICRNL off, Enter arrives as "\r", which the switch treats as a line end. With IXON off,
  // ctrl+s and ctrl+q reach the loop as bytes and are dropped there.
  quiet.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  // read now blocks until at least one byte arrives, with no timeout.
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    return base::Errorf("could not turn off echo: {}", std::strerror(errno));
  }
  // Declared only after tcsetattr succeeded, so each later return, errors included, puts the saved
  // mode back.
  struct Restore {
    int fd;
    termios mode;
    ~Restore() { ::tcsetattr(fd, TCSANOW, &mode); }
  } restore{fd, saved};

  std::string line;
  char c;
  while (true) {
    int r = ReadByte(fd, c);
    if (r < 0) return base::Errorf("reading input: {}", std::strerror(errno));
    if (r == 0) {
      if (line.empty()) return base::kErrEOF;
      return line;
    }
    switch (c) {
      case '\r':
      case '\n':
        return line;
      case 0x03:  // ctrl+c
      case 0x1a:  // ctrl+z
      case 0x1c:  // ctrl+backslash
        return kErrInterrupted;
      case 0x04:  // ctrl+d
        // ctrl+d on a non-empty line is ignored rather than ending the read.
        if (line.empty()) return base::kErrEOF;
        break;
      case 0x7f:
      case 0x08:
        DropLastChar(line);
        break;
      case 0x15:  // ctrl+u
        line.clear();
        break;
      default:
        // Other control bytes are dropped. Bytes from 0x80 up, which make up UTF-8, are kept
        // because the comparison is unsigned.
        if (static_cast<unsigned char>(c) >= 0x20) line.push_back(c);
        break;
    }
  }
}

}  // namespace orvik::tui
