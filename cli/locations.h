#pragma once
// Where an installed or a built program finds its chip list and puts its result files.
#include <string>

// The chip list for a program in `programDir`: chiplist.txt beside the program when it is
// there, else /etc/varnflash/chiplist.txt (an administrator's copy), else
// <programDir>../share/varnflash/chiplist.txt (the installed one); when none exists, the one
// beside the program (whose absence the engine then reports).
std::string ChipListPath(const std::string& programDir);

// The directory for RESCOMn files, ending in '/': $VARNFLASH_RESULT_DIR when it is set and not
// empty, else programDir.
std::string ResultDir(const std::string& programDir);
