#include "notify/toast_registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "notify/toast.hpp"
#include "tray/strings.hpp"

namespace velmora::notify {
namespace {

using Routed = ToastRegistry::Routed;
using platform::ToastActivation;

ToastActivation activation(std::string arguments, std::optional<std::string> reply = {}) {
  return {true, std::move(arguments), std::move(reply)};
}

TEST(ToastRegistry, EachActivationReachesItsOwnToastOnce) {
  ToastRegistry registry("run");
  std::vector<std::string> got;
  auto recorder = [&](std::string name) {
    return [&got, name](const ToastActivation& a) {
      got.push_back(name + " " + a.arguments + " " + a.reply.value_or("-"));
    };
  };
  const std::string announced = registry.next_id();
  const std::string older = registry.add(recorder("room-1"));
  EXPECT_EQ(older, announced);
  const std::string newer = registry.add(recorder("room-2"));
  const std::string notice = registry.add(recorder("notice"));
  EXPECT_NE(older, newer);
  EXPECT_EQ(registry.live(), 3u);

  EXPECT_EQ(registry.activate(older, activation("reply", "hi")), Routed::Handled);
  // The same click reported a second time (event and activator): nothing more.
  EXPECT_EQ(registry.activate(older, activation("reply", "hi")), Routed::Duplicate);
  EXPECT_EQ(registry.activate(newer, activation("open")), Routed::Handled);
  EXPECT_EQ(got, (std::vector<std::string>{"room-1 reply hi", "room-2 open -"}));
  EXPECT_EQ(registry.live(), 1u);
  EXPECT_EQ(registry.activate(notice, activation("open")), Routed::Handled);
}

TEST(ToastRegistry, AnotherRunsToastsAreUnknown) {
  ToastRegistry earlier("a1");
  ToastRegistry now("b2");
  const std::string old_id = earlier.add([](const ToastActivation&) {});
  bool ran = false;
  const std::string new_id = now.add([&](const ToastActivation&) { ran = true; });
  // The counters match; the runs do not.
  EXPECT_EQ(old_id.substr(old_id.find('.')), new_id.substr(new_id.find('.')));
  for (std::string_view id : {std::string_view(old_id), std::string_view(""),
                              std::string_view("b2"), std::string_view("b2.")}) {
    EXPECT_EQ(now.activate(id, activation("open")), Routed::Unknown) << id;
  }
  EXPECT_FALSE(ran);
}

TEST(ToastRegistry, KeepsObjectsUntilActivatedAndForgetsTheOldest) {
  ToastRegistry registry("run", 2);
  auto first_object = std::make_shared<int>(1);
  auto second_object = std::make_shared<int>(2);
  std::weak_ptr<int> first_watch = first_object, second_watch = second_object;
  const std::string first = registry.add([](const ToastActivation&) {}, std::move(first_object));
  const std::string second = registry.add([](const ToastActivation&) {}, std::move(second_object));
  EXPECT_FALSE(first_watch.expired());
  EXPECT_FALSE(second_watch.expired());

  EXPECT_EQ(registry.activate(second, activation("open")), Routed::Handled);
  EXPECT_TRUE(second_watch.expired());
  EXPECT_FALSE(first_watch.expired());

  // A third and fourth toast push the first one out.
  registry.add([](const ToastActivation&) {});
  registry.add([](const ToastActivation&) {});
  EXPECT_TRUE(first_watch.expired());
  EXPECT_EQ(registry.activate(first, activation("open")), Routed::Unknown);
}

TEST(ToastRegistry, AHandlerMayShowAnotherToast) {
  ToastRegistry registry("run", 1);
  std::string inner;
  const std::string outer = registry.add(
      [&](const ToastActivation&) { inner = registry.add([](const ToastActivation&) {}); });
  EXPECT_EQ(registry.activate(outer, activation("reply", "x")), Routed::Handled);
  EXPECT_EQ(registry.live(), 1u);
  EXPECT_EQ(registry.activate(inner, activation("open")), Routed::Handled);
}

TEST(ToastIdentity, EveryLaunchAndActionArgumentCarriesIt) {
  const tray::UiTable& texts = tray::ui_table(tray::Locale::En);
  struct Case {
    ToastActions actions;
    std::vector<std::string> arguments;
  };
  for (const Case& c : {Case{ToastActions::None, {"open"}},
                        Case{ToastActions::ReadAndOpen, {"open", "read", "open"}},
                        Case{ToastActions::ReplyAndOpen, {"open", "reply", "open"}}}) {
    // Texts that look like the attributes stay texts.
    const std::string xml =
        build_toast_xml(" arguments=\"x\" launch=\"y\"", std::string("b"), c.actions, texts);
    const std::string tagged = with_toast_identity(xml, "r9.4");
    std::vector<std::string> found;
    for (std::size_t at = tagged.find("=\"r9.4|"); at != std::string::npos;
         at = tagged.find("=\"r9.4|", at + 1)) {
      const std::size_t start = at + 7;
      found.push_back(tagged.substr(start, tagged.find('"', start) - start));
    }
    EXPECT_EQ(found, c.arguments) << tagged;
    // Nothing else changed.
    std::string untagged = tagged;
    for (std::size_t at; (at = untagged.find("r9.4|")) != std::string::npos;) {
      untagged.erase(at, 5);
    }
    EXPECT_EQ(untagged, xml);
  }
}

TEST(ToastIdentity, SplitGivesTheIdentityAndTheArguments) {
  struct Case {
    std::string_view in, id, arguments;
  };
  for (const Case& c : {Case{"r9.4|reply", "r9.4", "reply"}, Case{"r9.4|", "r9.4", ""},
                        Case{"open", "", "open"}, Case{"", "", ""}, Case{"a|b|c", "a", "b|c"}}) {
    const ToastArguments split = split_toast_arguments(c.in);
    EXPECT_EQ(split.id, c.id) << c.in;
    EXPECT_EQ(split.arguments, c.arguments) << c.in;
  }
}

}  // namespace
}  // namespace velmora::notify
