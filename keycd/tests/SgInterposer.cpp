// This test program's own ioctl: SG_IO requests on the node of a simulated key CD-ROM go to its
// model; everything else goes to the system's ioctl. The program exports it, so the libraries
// under test (keydisk) reach it.
#include <dlfcn.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <cstdarg>

#include "KeyCdromModel.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (request == SG_IO)
        if (vort::devices::KeyCdromModel* model = vort::devices::KeyCdromForDescriptor(fd))
            return model->ServeSgIo(static_cast<sg_io_hdr_t*>(arg));
    using Ioctl = int (*)(int, unsigned long, ...);
    static const Ioctl real = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}
