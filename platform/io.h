#pragma once

#include <cstddef>
#include <memory>

namespace tabbridge {

// Writes every byte to fd, over partial writes and interrupted calls, waiting while a
// non-blocking fd is full. False on the first real error (a closed pipe included);
// nothing is kept back in a buffer.
bool writeAll(int fd, const char* data, std::size_t size);

// Reads a descriptor in requests that are filled completely unless the input ends.
// It reads ahead in blocks of its own, so a stream of small frames costs few calls.
class InputReader {
 public:
  explicit InputReader(int fd);
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // Fills dst with n bytes and returns n, or returns fewer when the input ended
  // first; waits while a non-blocking fd has nothing. A read error counts as the end
  // of the input; so does any later request.
  std::size_t read(char* dst, std::size_t n);

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  int fd_;
  bool ended_ = false;
  std::unique_ptr<char[]> block_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;

  // One read call into dst; 0 at the end of the input or on an error.
  std::size_t readOnce(char* dst, std::size_t n);
};

}  // namespace tabbridge
