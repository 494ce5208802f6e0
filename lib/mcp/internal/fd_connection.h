// FdConnection: newline-framed messages over a pair of file descriptors,
// with reads and waits that Close and context cancellation can interrupt.
// A line over the size limit fails one Read with kErrMessageTooLarge; its
// bytes are dropped (never held beyond the limit) and the next Read returns
// the line after it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "lib/mcp/transport.h"

namespace orvik::mcp::internal {

class FdConnection : public Connection {
 public:
  // read_name and write_name appear in error texts ("write /dev/stdout:
  // broken pipe"). With own_fds the descriptors are closed on destruction.
  FdConnection(int read_fd, int write_fd, bool own_fds, size_t max_message_size, std::string read_name,
               std::string write_name);
  ~FdConnection() override;

  base::Result<std::string> Read(const base::Context& ctx) override;
  base::Status Write(const base::Context& ctx, std::string_view message) override;
  base::Status Close() override;

 protected:
  // CloseWriteSide closes the write descriptor (own_fds only), so the peer
  // sees end of input; later writes fail with kErrConnectionClosed.
  void CloseWriteSide();
  bool closed() const { return closed_.load(); }
  void MarkClosed();

 private:
  // WaitFor polls fd for events; it fails with kErrConnectionClosed when
  // woken by Close and with ctx's error when ctx ends. wake_efd is the
  // eventfd that ctx's cancellation signals.
  base::Status WaitFor(int fd, short events, int wake_efd, const base::Context& ctx);
  base::Error TooLarge() const;
  void Compact();  // drops the bytes before head_

  int read_fd_, write_fd_;
  bool own_;
  size_t max_;
  std::string read_name_, write_name_;
  int close_efd_ = -1;       // readable once closed
  int read_wake_efd_ = -1;   // signalled when a reader's context ends
  int write_wake_efd_ = -1;  // signalled when a writer's context ends
  std::atomic<bool> closed_{false};
  std::mutex write_mu_;
  bool write_closed_ = false;

  // Read state (one reader at a time).
  std::string buf_;
  size_t head_ = 0;  // start of the first line not yet returned
  size_t scan_ = 0;  // bytes of buf_ before this are known to hold no newline past head_
  bool eof_ = false;
  bool skipping_ = false;  // dropping the rest of an oversized line
};

}  // namespace orvik::mcp::internal
