// expectDroppedByHolder checks an interface whose exit button completes on
// its dialog's waiter: when the last reference to the interface goes while
// the completion runs, the one who drops it destroys it (waiting for the
// completion), never the waiter itself. press shows the status window with
// the stand-in tool answering its button.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/testsupport/eventually.hpp"

namespace quillowmar::testsupport {

template <class UI>
void expectDroppedByHolder(std::shared_ptr<UI>& ui, const std::function<void()>& press) {
  std::weak_ptr<UI> weak = ui;
  std::mutex mu;
  std::optional<std::thread::id> destroyedOn;
  std::shared_ptr<int> mark(new int(0), [&](int* p) {
    delete p;
    std::lock_guard lk(mu);
    destroyedOn = std::this_thread::get_id();
  });
  std::atomic<bool> entered{false}, dropping{false};
  ui->OnExit([&, mark] {
    entered = true;
    // Holds on until the test has let go of the interface.
    eventually([&] { return dropping.load() && weak.use_count() <= 1; }, std::chrono::seconds(5));
  });
  mark.reset();
  press();
  ASSERT_TRUE(eventually([&] { return entered.load(); }, std::chrono::seconds(5)));
  dropping = true;
  ui.reset();
  EXPECT_TRUE(weak.expired());
  std::lock_guard lk(mu);
  ASSERT_TRUE(destroyedOn.has_value());
  EXPECT_EQ(*destroyedOn, std::this_thread::get_id());
}

}  // namespace quillowmar::testsupport
