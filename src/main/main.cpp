// Program entry: prepare the board boundary, then dispatch the applet.
#include "main/entry.h"
#include "platform/platform.h"

#ifdef UPDATE_STATIC_CXX_RUNTIME
#include <cstdlib>

// The C++ run time is linked in: its default terminate handler would bring
// the symbol demangler (about 47 KB) into a program built without
// exceptions. Termination stays an abort.
namespace __gnu_cxx
{
void __verbose_terminate_handler();
void __verbose_terminate_handler()
{
    std::abort();
}
} // namespace __gnu_cxx
#endif

int main(int argc, char **argv)
{
    if (PLAT_Init() != 0) {
        return 1;
    }
    return UPDATE_Main(argc, argv);
}
