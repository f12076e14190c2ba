/*
 * Turns an errno value into error text that can follow a prefix.
 */
#include "config/sys_error.h"

#include <cstring>

namespace qv {

std::string systemMessage(int errnum) {
  char buf[256];
  std::string msg = ::strerror_r(errnum, buf, sizeof buf);  // GNU variant: returns the text
  // Two leading capitals mark an acronym, which stays unchanged.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return msg;
}

}  // namespace qv
