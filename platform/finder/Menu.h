// Menu: the context-menu model Finder shows — a titled menu of items, each with a title,
// an enabled flag, an optional action and a target, or a separator.
//
// The action is the selector name the item sends ("keepDownloaded:") together with the
// callable that performs it on the target, so a host can show the name and invoke it.
//
// Plain values; a menu is built on one thread and handed to Finder.
//
//   Menu menu("Lumatrove");
//   menu.addItem(MenuItem::disabled("Working"));
//   menu.addItem(MenuItem::separator());
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmora {

struct MenuItem {
  std::string title;
  bool enabled = true;
  bool isSeparator = false;
  std::string actionName;              // empty: no action
  std::function<void()> action;        // performs actionName on the item's target

  static MenuItem separator() {
    MenuItem item;
    item.enabled = false;
    item.isSeparator = true;
    return item;
  }
  static MenuItem disabled(std::string title) {
    MenuItem item;
    item.title = std::move(title);
    item.enabled = false;
    return item;
  }
};

class Menu {
 public:
  explicit Menu(std::string title) : title_(std::move(title)) {}
  const std::string& title() const { return title_; }
  const std::vector<MenuItem>& items() const { return items_; }
  void addItem(MenuItem item) { items_.push_back(std::move(item)); }

 private:
  std::string title_;
  std::vector<MenuItem> items_;
};

// The kinds of menu Finder asks for; the extension offers the same menu for each.
enum class MenuKind { contextualMenuForItems, contextualMenuForContainer, contextualMenuForSidebar, toolbarItemMenu };

}  // namespace velmora
