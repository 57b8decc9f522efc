#include "vault/FlushBehind.h"

#include <cerrno>
#include <unistd.h>

namespace Coffrex {

FlushBehind::FlushBehind(int fd)
    : fd(fd), behind([fd] {
          int rc;
          do
              rc = ::fdatasync(fd);
          while (rc != 0 && errno == EINTR);
          return rc == 0;
      })
{
}

void FlushBehind::wrote(qint64 end)
{
    if (end - askedAt < Step || fd < 0)
        return;
    askedAt = end;
    // No thread to be had: the flush at the file's end does it all.
    behind.ask();
}

} // namespace Coffrex
