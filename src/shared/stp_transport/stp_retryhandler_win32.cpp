#include <winsock2.h>

#include "shared/gen_select.h"
#include "shared/stp_transport/stp_retryhandler_os.h"

void stp_retry_os_pause(int32_t seconds, int32_t microseconds) {
  // An empty set: the wait is a plain sleep for the time-out (Winsock's own
  // select refuses a call without sockets, the set's wait does not).
  static gen_select_set nothing;
  gen_select_clear(&nothing);
  timeval timeout;
  timeout.tv_sec = seconds;
  timeout.tv_usec = microseconds;
  gen_select_wait(&nothing, &timeout);
}
