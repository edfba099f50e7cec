// What the page writes into a menu item's texts: the shortcut of an item
// ("CmdOrCtrl+Shift+K") and the "&" mnemonic marker of its label.
#include <gtest/gtest.h>

#include <string>

#include "host/menu_accelerator.h"
#include "host/menu_widgets.h"

namespace velmor::host::menu {
namespace {

constexpr auto kCtrl = GDK_CONTROL_MASK;
constexpr auto kShift = GDK_SHIFT_MASK;
constexpr auto kAlt = GDK_MOD1_MASK;
constexpr auto kSuper = GDK_SUPER_MASK;

// The modifiers are compared as a whole, so an extra one fails as well as a missing one. In
// "CmdOrCtrl+Shift+K" the first two parts give Control and Shift and the last gives the key, which
// stays the lower-case k despite Shift.
TEST(MenuAccelerator, ModifiersAndKeysAsThePageWritesThem) {
  struct Case {
    const char* text;
    guint key;
    int mods;
  };
  const Case cases[] = {
      {"CmdOrCtrl+Shift+K", GDK_KEY_k, kCtrl | kShift},
      {"commandorcontrol+a", GDK_KEY_a, kCtrl},
      {"Ctrl+A", GDK_KEY_a, kCtrl},  // a letter key is its lower-case keyval
      {"Alt+F4", GDK_KEY_F4, kAlt},
      {"Option+KeyA", GDK_KEY_a, kAlt},
      {"Super+Space", GDK_KEY_space, kSuper},
      {"Meta+Shift+Enter", GDK_KEY_Return, kSuper | kShift},
      {"Ctrl++", GDK_KEY_plus, kCtrl},  // a trailing "+" is the plus key
      {"Ctrl+Plus", GDK_KEY_plus, kCtrl},
      {"Control+Digit1", GDK_KEY_1, kCtrl},
      {"Shift+ArrowUp", GDK_KEY_Up, kShift},
      {"PageDown", GDK_KEY_Page_Down, 0},
      {"F24", GDK_KEY_F24, 0},
      {"Ctrl+é", GDK_KEY_eacute, kCtrl},
  };
  for (const Case& c : cases) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a.ok()) << c.text;
    EXPECT_EQ(a->key, c.key) << c.text;
    // Joining the mask constants with | gives an int, so the parsed modifiers are converted to
    // match.
    EXPECT_EQ(static_cast<int>(a->mods), c.mods) << c.text;
  }
}

TEST(MenuAccelerator, UnknownModifiersAndKeysAreRefusedWithTheirText) {
  // F0 and F25 lie just outside the accepted function keys. "Ctrl+" has nothing after the
  // separator, unlike "Ctrl++"; "Ctrl+Shift" has no key, and "Tab+X" has a key where a modifier
  // belongs.
  for (const char* text : {"Ctrl+Nothing", "Hyper+K", "F25", "F0", "Ctrl+", "", "Ctrl+Shift", "Tab+X"}) {
    auto a = parse_accelerator(text);
    ASSERT_FALSE(a.ok()) << text;
    EXPECT_EQ(error_text(a.error()), "invalid accelerator `" + std::string(text) + "`");
  }
}

// GTK reads "_" as the mnemonic marker and "__" as a visible underscore, so "snake_case" must
// become "snake__case", while "&&" yields one plain "&".
TEST(MenuLabel, AmpersandMarksTheMnemonicAndUnderscoresStayVisible) {
  const std::pair<const char*, const char*> cases[] = {
      {"&File", "_File"}, {"Save &As", "Save _As"}, {"Fish && Chips", "Fish & Chips"}, {"snake_case", "snake__case"},
      {"", ""},
  };
  for (auto& [text, label] : cases) EXPECT_EQ(mnemonic(text), label) << text;
}

}  // namespace
}  // namespace velmor::host::menu
