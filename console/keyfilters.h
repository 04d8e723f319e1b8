#pragma once
// Keystroke filters shared by every panel.
//
// A key is the 16-bit character code a key press delivers: the typed character, or one of the
// control codes below. A filter returns the character to use in place of the typed one, or 0
// to swallow the key. A line edit given a filter by installKeyFilter also passes text that
// arrives without a key (pasted, dropped) through it; setText() is never filtered.

#include <functional>
#include <optional>

#include <QString>

class QLineEdit;
class QObject;

namespace kes {

inline constexpr char16_t kKeyCopy = 3;      // Ctrl+C
inline constexpr char16_t kKeyBackspace = 8; // Backspace
inline constexpr char16_t kKeyPaste = 22;    // Ctrl+V
inline constexpr char16_t kKeyCut = 24;      // Ctrl+X

// What FieldKeyFilter accepts as the first character of a field. Any other value accepts
// any character.
enum FirstCharMode : int {
    FirstLetter = 0,
    FirstDigit = 1,
    FirstLetterOrDigit = 2,
    FirstLetterDigitOrExtra = 3,
    FirstAnyChar = 4,
};

// Digits only. Backspace passes; everything else, including the clipboard keys, is swallowed.
char16_t NumericKeyFilter(char16_t key);

// Hexadecimal digits, returned in upper case ('b' gives 'B'). Backspace passes; everything
// else, including the clipboard keys, is swallowed.
char16_t HexKeyFilter(char16_t key);

// Name-like fields. Backspace and the clipboard keys (copy, paste, cut) pass unchanged. At caret
// position 0 the first-character mode decides; at any other position a letter, a digit or one
// of extraChars is accepted (extraChars is searched ignoring case). An accepted key comes back
// upper-cased when upperCase is set, as typed otherwise.
//
// A letter is a character whose upper-case form lies in 'A'..'Z' ('é' is not a letter); a digit
// is '0'..'9'. Only the caret is looked at: the length of the text plays no part.
char16_t FieldKeyFilter(char16_t key, int caretPosition, int firstCharMode,
                        const QString& extraChars, bool upperCase);

// Whole-text checks, applying the key rule to each character at its own position. Control
// codes are characters like any other here: a text holding a backspace is rejected. An empty
// text is accepted (whether a field may be empty is the panel's business).

// True when every character is '0'..'9'.
bool NumericTextAccepted(const QString& text);

// The text in upper case when every character is a hexadecimal digit, nullopt otherwise.
std::optional<QString> HexTextFiltered(const QString& text);

// The text as FieldKeyFilter would have let it be typed from the left, character by character
// (upper-cased when upperCase is set), or nullopt when any character would have been rejected.
std::optional<QString> FieldTextFiltered(const QString& text, int firstCharMode,
                                         const QString& extraChars, bool upperCase);

// A key filter bound to its field settings: given the key and the position where the character
// would land, returns the character to insert or 0 to swallow the key.
using KeyFilter = std::function<char16_t(char16_t key, int caret)>;

KeyFilter numericKeys();
KeyFilter hexKeys();
KeyFilter fieldKeys(int firstCharMode, const QString& extraChars, bool upperCase);

// Filters the keys typed into a line edit. Printable characters typed without Ctrl or Meta go
// through the filter with the position where they would land (the start of the selection when
// there is one, else the cursor position); Backspace goes through as kKeyBackspace, and the
// platform's copy, paste and cut shortcuts as kKeyCopy, kKeyPaste and kKeyCut. A result of 0
// swallows the key, the typed code lets the key through, any other character is inserted in
// place of the typed one. Every other key (arrows, Home, End, Delete, Tab, Enter, Escape, other
// shortcuts) is left alone, and so is every key while the edit is read-only.
//
// Text inserted by any other way the user has (the context menu's Paste, a drop, the X11
// selection) is filtered too, character by character as if typed where it lands: rejected
// characters are left out, and an insertion of which nothing is left changes nothing. This is
// done by a validator set on the edit, so the edit must not be given a validator of its own.
// Deleting text is never refused, and text the program sets with setText() is taken as it is.
//
// The returned object is the installed event filter, owned by the edit; deleting it removes the
// filter and the validator.
QObject* installKeyFilter(QLineEdit* edit, KeyFilter filter);

} // namespace kes
