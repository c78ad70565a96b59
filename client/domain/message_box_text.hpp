#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarnu {

// A message box draws each line of its text at its full width, so a sentence
// naming a long path would open a box far wider than any screen.
constexpr std::size_t message_box_text_bound = 4096;  // bytes of a message shown at most
constexpr std::size_t message_box_line_width = 100;   // characters on a line

// The text a box shows for `message`: its first message_box_text_bound bytes,
// never ending inside a character, wrapped to message_box_line_width.
std::string message_box_text(std::string_view message);

// Inserts line feeds into `text` so that no line holds more than `width`
// characters (UTF-8 sequences) before the spaces that end it. Lines break
// after the spaces between words; a word longer than a line is cut between
// two characters. Removing the inserted line feeds gives back `text`.
std::string wrap_text(std::string_view text, std::size_t width);

}  // namespace zarnu
