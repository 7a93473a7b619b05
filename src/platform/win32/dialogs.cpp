// Questions through MessageBoxW on a thread of their own, so the message loop
// keeps running while a box is open; one box at a time. The answer goes to
// the main thread through the shell's job queue.
#include "platform/win32/dialogs.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/seams.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/system_text.hpp"

namespace velmora::win32 {
namespace {

std::atomic<bool> box_open{false};

}  // namespace

Status show_message_box(HWND owner, const std::string& caption, const std::string& text, UINT style,
                        std::function<void(int result)> answered) {
  if (box_open.exchange(true)) return fail("a question is already open");
  try {
    std::thread([owner, caption = widen(caption), text = widen(text), style,
                 answered = std::move(answered)] {
      const int result = MessageBoxW(owner, text.c_str(), caption.c_str(), style);
      box_open.store(false);
      if (answered) answered(result);
    }).detach();
  } catch (const std::system_error& error) {
    box_open.store(false);
    return fail(fmt::format("the question thread did not start: {}", error.what()));
  }
  return Status::success();
}

namespace {

class MessageBoxDialogs final : public platform::Dialogs {
 public:
  explicit MessageBoxDialogs(platform::Shell& shell) : shell_(shell) {}

  Status ask_yes_no(const std::string& caption, const std::string& text,
                    std::function<void(bool)> answer) override {
    return ask(caption, text, kQuestionStyle, std::move(answer));
  }

 private:
  Status ask(const std::string& caption, const std::string& text, UINT style,
             std::function<void(bool)> answer) {
    platform::Shell* shell = &shell_;
    return show_message_box(find_main_window(), caption, text, style,
                            [shell, answer = std::move(answer)](int result) {
                              const bool yes = result == IDYES;
                              if (!answer) return;
                              // The answer belongs on the main thread; if the queue refuses the
                              // job, it is given here rather than lost.
                              if (!shell->post([answer, yes] { answer(yes); })) answer(yes);
                            });
  }

  platform::Shell& shell_;
};

}  // namespace

std::unique_ptr<platform::Dialogs> make_dialogs(platform::Shell& shell) {
  return std::make_unique<MessageBoxDialogs>(shell);
}

}  // namespace velmora::win32
