/*
 * Tests the view tree, the window that loads and shows a root controller, and the alert view with
 * its registry of visible alerts. A view has one parent at a time, and a controller's view is made
 * only when it is needed. Windows and alerts are also kept in process-wide state, so their tests
 * reset it at the end.
 */
#include "platform/ui/View.h"

#include <gtest/gtest.h>

#include "platform/ui/AlertView.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace {
using namespace platform;

TEST(View, SubviewsMoveBetweenParentsAndRefuseCycles) {
  auto a = std::make_shared<View>(), b = std::make_shared<View>(), c = std::make_shared<View>();
  a->addSubview(c);
  // Adding c to a second parent takes it out of the first, so it is never in two lists.
  b->addSubview(c);
  EXPECT_TRUE(a->subviews().empty());
  EXPECT_EQ(c->superview(), b);
  c->addSubview(b);  // b is c's parent: refused
  EXPECT_TRUE(c->subviews().empty());
  c->removeFromSuperview();
  EXPECT_FALSE(c->superview());
  EXPECT_TRUE(b->subviews().empty());
}

TEST(Window, MakingItKeyLoadsTheRootViewOnce) {
  struct Counting : ViewController {
    int appeared = 0;
    void viewWillAppear(bool) override { ++appeared; }
  };
  auto window = std::make_shared<Window>(Rect::make(0, 0, 320, 568));
  auto root = std::make_shared<Counting>();
  window->setRootViewController(root);
  // Setting the root controller does not load its view; making the window key does.
  EXPECT_FALSE(root->isViewLoaded());
  window->makeKeyAndVisible();
  EXPECT_TRUE(window->isKeyWindow());
  EXPECT_EQ(root->baseViewDidLoadCount(), 1u);
  EXPECT_EQ(root->appeared, 1);
  // The root view takes the window's full size and is put into the window as a subview.
  EXPECT_EQ(root->view()->frame(), Rect::make(0, 0, 320, 568));
  EXPECT_EQ(window->subviews().front(), root->view());
  Window::resetForTesting();
}

TEST(AlertView, PressingAButtonTellsTheDelegateAndDismisses) {
  AlertView::resetForTesting();
  // Kept in a local for the whole test, so the delegate is alive when the button is pressed.
  auto delegate = std::make_shared<AlertViewDelegate>();
  std::vector<int> clicked;
  delegate->clickedButtonAtIndex = [&](AlertView&, int i) { clicked.push_back(i); };
  auto alert = AlertView::create("Title", "Message", delegate, "OK", {"Retry"});
  alert->show();
  alert.reset();  // on screen, the registry keeps it
  auto shown = AlertView::visibleAlerts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]->buttonTitles(), (std::vector<std::string>{"OK", "Retry"}));
  // The titles are {"OK", "Retry"}, so only 0 and 1 are buttons. Index 5 tells the delegate
  // nothing.
  shown[0]->dismissWithClickedButtonIndex(5);  // no such button
  EXPECT_TRUE(clicked.empty());
  shown[0]->dismissWithClickedButtonIndex(1);
  EXPECT_EQ(clicked, std::vector<int>{1});
  EXPECT_TRUE(AlertView::visibleAlerts().empty());
  // The record of shown alerts still has this one after it has left the visible list.
  EXPECT_EQ(AlertView::shownAlerts().size(), 1u);
  AlertView::resetForTesting();
}

}  // namespace
