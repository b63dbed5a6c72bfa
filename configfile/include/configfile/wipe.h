// Wiping a secret from memory, for every holder of one (passwords, private
// keys and the buffers they were read into): one implementation per
// platform, which the compiler does not leave out as a dead store.
#pragma once

#include <cstddef>
#include <string>

namespace configfile {

// Overwrites `size` bytes with zeros.
void Wipe(void* bytes, size_t size);

// Overwrites the text, then empties it.
void Wipe(std::string& secret);

}  // namespace configfile
