#include "ui/term/program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ui/term/width.h"
#include "util/strings.h"

namespace agent::ui::term {
namespace {

using Clock = std::chrono::steady_clock;


}  // namespace

std::vector<std::string> parse_keys(std::string& buf) {
  std::vector<std::string> keys;
  size_t i = 0;
  while (i < buf.size()) {
    auto c = static_cast<unsigned char>(buf[i]);
    if (c == 0x1b) {
      if (i + 1 >= buf.size()) {
        // A lone escape: the key itself (terminals send sequences in one write).
        keys.emplace_back("esc");
        ++i;
        continue;
      }
      char next = buf[i + 1];
      if (next == '[' || next == 'O') {
        size_t j = i + 2;
        while (j < buf.size() && !(static_cast<unsigned char>(buf[j]) >= 0x40 && static_cast<unsigned char>(buf[j]) <= 0x7E))
          ++j;
        if (j >= buf.size()) break;  // incomplete
        char final = buf[j];
        std::string_view params(buf.data() + i + 2, j - i - 2);
        if (params.empty() || params == "1") {
          switch (final) {
            case 'A': keys.emplace_back("up"); break;
            case 'B': keys.emplace_back("down"); break;
            case 'C': keys.emplace_back("right"); break;
            case 'D': keys.emplace_back("left"); break;
            case 'H': keys.emplace_back("home"); break;
            case 'F': keys.emplace_back("end"); break;
            default: keys.emplace_back("unknown"); break;
          }
        } else {
          keys.emplace_back("unknown");
        }
        i = j + 1;
        continue;
      }
      size_t k = i + 1;
      std::string_view rest(buf.data() + k, buf.size() - k);
      size_t len = 1;
      if (static_cast<unsigned char>(rest[0]) >= 0x80) {
        size_t p = 0;
        decode_utf8(rest, p);
        len = p;
      }
      keys.push_back("alt+" + std::string(rest.substr(0, len)));
      i = k + len;
      continue;
    }
    if (c == '\r' || c == '\n') {
      keys.emplace_back("enter");
      ++i;
    } else if (c == '\t') {
      keys.emplace_back("tab");
      ++i;
    } else if (c == 0x7f || c == 0x08) {
      keys.emplace_back("backspace");
      ++i;
    } else if (c == 0) {
      keys.emplace_back("ctrl+@");
      ++i;
    } else if (c < 0x20) {
      keys.push_back(std::string("ctrl+") + static_cast<char>('a' + c - 1));
      ++i;
    } else {
      std::string_view rest(buf.data() + i, buf.size() - i);
      size_t p = 0;
      char32_t r = decode_utf8(rest, p);
      if (r == 0xFFFD && c >= 0x80 && rest.size() < 4) {
        // Possibly the start of a rune whose remaining bytes are still coming.
        size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (need > rest.size()) break;
      }
      keys.emplace_back(rest.substr(0, p));
      i += p;
    }
  }
  buf.erase(0, i);
  return keys;
}

Program::Program(Model& model, ProgramOptions options) : model_(model), options_(options) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Program::~Program() {
  finish();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Program::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

uint64_t Program::frames() const { return frames_.load(); }

void Program::Send(std::any msg) {
  std::unique_lock lock(mu_);
  if (finished_) return;
  uint64_t ticket = ++pushed_;
  inbox_.push_back(std::move(msg));
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;
  taken_cv_.wait(lock, [&] { return taken_ >= ticket || finished_; });
}

void Program::Kill() {
  std::lock_guard lock(mu_);
  killed_ = true;
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;
}

void Program::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    inbox_.clear();
  }
  taken_cv_.notify_all();
}

bool Program::apply(const Cmd& cmd) {
  if (std::holds_alternative<QuitCmd>(cmd)) return false;
  if (const auto* tick = std::get_if<TickCmd>(&cmd)) timers_.push_back({Clock::now() + tick->after, tick->id});
  return true;
}

bool Program::dispatch(const Msg& msg) {
  dirty_ = true;
  return apply(model_.Update(msg));
}

// The view's lines: a final line feed ends the last line rather than adding
// an empty one.
std::vector<std::string> view_lines(const std::string& view) {
  std::vector<std::string> lines;
  for (auto line : strings::split(view, "\n")) lines.emplace_back(line);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Status Program::render(bool force) {
  std::string view = model_.View();
  dirty_ = false;
  if (!force && view == last_view_) return {};
  last_view_ = view;

  std::vector<std::string> lines = view_lines(view);
  // Lines that do not fit are dropped from the top: the end of the view (the
  // newest steps and the trace ID) stays visible. The whole view is written
  // once more when the program ends.
  if (size_.height > 0 && lines.size() > static_cast<size_t>(size_.height))
    lines.erase(lines.begin(), lines.end() - size_.height);
  if (size_.width > 0)
    for (auto& l : lines)
      if (display_width(l) > size_.width) l = truncate(l, size_.width);

  if (++frames_since_full_ >= options_.full_redraw_every) force = true;
  if (force) frames_since_full_ = 0;

  // Drawn in place, below whatever the terminal showed before: the cursor
  // rests on the frame's last line, so the frame's first line is that many
  // lines up.
  std::string out = frame_start();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    if (!force && i < shown_.size() && shown_[i] == lines[i]) continue;
    out += lines[i];
    // Erasing the rest of a full-width line would take its last character.
    if (size_.width <= 0 || display_width(lines[i]) < size_.width) out += "\x1b[K";
  }
  if (shown_.size() > lines.size()) {
    // Lines of the last frame below the new one: erased, then back up.
    size_t extra = shown_.size() - lines.size();
    for (size_t k = 0; k < extra; ++k) out += "\r\n\x1b[2K";
    out += fmt::format("\x1b[{}A", extra);
  }
  shown_ = std::move(lines);
  last_frame_ = Clock::now();
  ++frames_;
  return terminal_->Write(out);
}

std::string Program::frame_start() const {
  std::string out = "\r";
  if (shown_.size() > 1) out += fmt::format("\x1b[{}A", shown_.size() - 1);
  return out;
}

std::string Program::clear_frame() const {
  // Line by line rather than "erase below": some terminals (tmux) keep a
  // screen erased from its first cell in their history, which would leave a
  // second copy of the frame there.
  std::string out = frame_start();
  for (size_t i = 0; i < shown_.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += "\x1b[2K";
  }
  if (shown_.size() > 1) out += fmt::format("\r\x1b[{}A", shown_.size() - 1);
  return out;
}

Status Program::render_final() {
  // The whole view, every line, in place of the last frame; what does not fit
  // on the screen scrolls into the terminal's history, and the cursor ends
  // below it, where the next output goes.
  std::vector<std::string> lines = view_lines(model_.View());
  std::string out = clear_frame();
  for (const auto& l : lines) {
    out += l;
    out += "\r\n";
  }
  shown_.clear();
  ++frames_;
  return terminal_->Write(out);
}

bool Program::read_prints(bool all) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(options_.print_fd, buf, sizeof buf);
    if (n > 0) {
      print_buf_.append(buf, static_cast<size_t>(n));
      if (!all) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;  // end of input or error: no more
  }
}

Status Program::print_above(bool rest) {
  // A very long unfinished line is not held back for ever.
  rest = rest || print_buf_.size() > 64 * 1024;
  size_t end = rest ? print_buf_.size() : print_buf_.rfind('\n');
  if (end == std::string::npos || end == 0) return {};
  if (!rest) ++end;  // the line feed too
  std::string text = print_buf_.substr(0, end);
  print_buf_.erase(0, end);
  if (!text.ends_with('\n')) text += '\n';
  // The frame goes, the text takes its place, the frame comes back below.
  std::string out = clear_frame();
  for (auto line : strings::split(std::string_view(text).substr(0, text.size() - 1), "\n")) {
    out += line;
    out += "\r\n";
  }
  shown_.clear();
  if (auto st = terminal_->Write(out); !st) return st;
  last_view_.clear();
  dirty_ = true;
  return {};
}

void Program::handle_input() {
  int fd = terminal_->input_fd();
  if (fd < 0) return;
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return;
  input_buf_.append(buf, static_cast<size_t>(n));
}

Status Program::Run() {
  if (wake_fd_ < 0) {
    finish();
    return fail("cannot create the wake-up descriptor: {}", std::strerror(errno));
  }
  auto term = Terminal::Open(options_.input_fd, options_.output_fd, wake_fd_);
  if (!term) {
    finish();
    return std::unexpected(term.error());
  }
  terminal_ = std::move(*term);
  size_ = terminal_->size();

  Status result;
  bool running = apply(model_.Init());
  if (running && (size_.width > 0 || size_.height > 0)) running = dispatch(WindowSizeMsg{size_.width, size_.height});
  bool input_open = terminal_->input_fd() >= 0;
  bool print_open = options_.print_fd >= 0;
  if (print_open) ::fcntl(options_.print_fd, F_SETFL, ::fcntl(options_.print_fd, F_GETFL) | O_NONBLOCK);
  if (running) {
    if (auto st = render(true); !st) {
      result = st;
      running = false;
    }
  }

  while (running) {
    auto now = Clock::now();
    auto deadline = Clock::time_point::max();
    for (const auto& t : timers_) deadline = std::min(deadline, t.due);
    if (dirty_) deadline = std::min(deadline, last_frame_ + options_.frame_interval);
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }

    struct pollfd fds[3];
    fds[0] = {wake_fd_, POLLIN, 0};
    fds[1] = {-1, 0, 0};
    fds[2] = {print_open ? options_.print_fd : -1, POLLIN, 0};
    nfds_t nfds = 3;
    if (input_open) fds[1] = {terminal_->input_fd(), POLLIN, 0};
    int pr = ::poll(fds, nfds, timeout_ms);
    if (pr < 0 && errno != EINTR) {
      result = fail("poll: {}", std::strerror(errno));
      break;
    }

    if (pr > 0 && (fds[0].revents & POLLIN)) {
      uint64_t count;
      ssize_t n = ::read(wake_fd_, &count, sizeof count);
      (void)n;
    }
    if (Terminal::PendingSignal() != 0) break;  // the terminal is already put back
    {
      std::lock_guard lock(mu_);
      if (killed_) break;
    }
    if (Terminal::TakeResize()) {
      size_ = terminal_->size();
      // The terminal may have rewrapped the old frame: start it again from
      // its first line, clearing everything below.
      if (auto st = terminal_->Write(clear_frame()); !st) {
        result = st;
        break;
      }
      shown_.clear();
      last_view_.clear();
      if (!dispatch(WindowSizeMsg{size_.width, size_.height})) break;
    }

    if (print_open && pr > 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      print_open = read_prints(false);
      if (auto st = print_above(!print_open); !st) {
        result = st;
        break;
      }
    }

    if (input_open && pr > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      size_t before = input_buf_.size();
      handle_input();
      if (input_buf_.size() == before && (fds[1].revents & (POLLHUP | POLLERR))) input_open = false;
      for (auto& key : parse_keys(input_buf_)) {
        if (!dispatch(KeyMsg{std::move(key)})) {
          running = false;
          break;
        }
      }
      if (!running) break;
    }

    // Application messages, one at a time, each released to its sender once taken.
    while (running) {
      std::any msg;
      {
        std::lock_guard lock(mu_);
        if (inbox_.empty()) break;
        msg = std::move(inbox_.front());
        inbox_.pop_front();
        ++taken_;
      }
      taken_cv_.notify_all();
      running = dispatch(Msg{std::move(msg)});
    }
    if (!running) break;

    now = Clock::now();
    std::vector<uint64_t> due;
    std::erase_if(timers_, [&](const Timer& t) {
      if (t.due > now) return false;
      due.push_back(t.id);
      return true;
    });
    for (uint64_t id : due) {
      if (!dispatch(TickMsg{id})) {
        running = false;
        break;
      }
    }
    if (!running) break;

    if (dirty_ && Clock::now() >= last_frame_ + options_.frame_interval) {
      if (auto st = render(false); !st) {
        result = st;
        break;
      }
    }
  }

  // The last frame stays, complete, in the terminal's scroll-back (not after
  // a terminating signal: the terminal is already handed back).
  if (result && Terminal::PendingSignal() == 0) {
    if (options_.print_fd >= 0) read_prints(true);
    result = print_above(true);
    if (result) result = render_final();
  }
  terminal_->Restore();
  finish();
  return result;
}

}  // namespace agent::ui::term
