// The operator's answer on the raw terminal before a boot loader update.
#define LOG_MODULE "update"
#include "update/update.h"

#include "core/log.h"
#include "platform/platform.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace
{

// The keys the answer reader knows: carriage return ends the answer,
// backspace edits it, an escape sequence "ESC [ A" to "ESC [ D" (a cursor
// key) is dropped, printable characters are kept and echoed.
constexpr unsigned char kBackspace = 8;
constexpr unsigned char kCarriageReturn = 13;
constexpr unsigned char kEscape = 27;
constexpr unsigned char kCsi = '[';
constexpr unsigned char kCursorFirst = 'A';
constexpr unsigned char kCursorLast = 'D';
constexpr unsigned char kFirstPrintable = 32;
constexpr unsigned char kLastPrintable = 126;

// The answer of the boot loader confirmation.
char g_szAnswer[UPDATE_ANSWER_LEN];

} // namespace

void UPDATE_ReadAnswer(char *pszAnswer)
{
    std::size_t n = 0;
    bool bEsc = false;
    bool bCursor = false;
    for (;;) {
        unsigned char c = 0;
        if (read(STDIN_FILENO, &c, 1) != 1) {
            break; // end of input or an error ends the answer like a carriage return
        }
        if (c == kCarriageReturn) {
            break;
        }
        bool bAfterEsc = bEsc;
        bEsc = false;
        if (c == kEscape) {
            bEsc = true;
            continue;
        }
        if (c == kCsi) {
            bCursor = bCursor || bAfterEsc;
            continue;
        }
        if (bCursor && c >= kCursorFirst && c <= kCursorLast) {
            bCursor = false;
            continue;
        }
        if (c == kBackspace) {
            if (n > 0) {
                --n;
                PRINT("\b \b");
            }
            continue;
        }
        if (c >= kFirstPrintable && c <= kLastPrintable && n < UPDATE_ANSWER_LEN - 1) {
            pszAnswer[n++] = static_cast<char>(c);
            PRINT("%c", c);
        }
    }
    pszAnswer[n] = '\0';
}

int UPDATE_ConfirmUboot()
{
    PRINT("\r\nplease make sure the device will not be powered off or rebooted while updating!");
    PRINT("\r\nplease confirm (y/n):");

    struct termios saved = {};
    bool bSaved = PLAT_TcGetAttr(STDIN_FILENO, &saved) == 0;
    struct termios t = saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    if (PLAT_TcSetAttr(STDIN_FILENO, TCSAFLUSH, &t) != 0) {
        LOGT("Set Attributes First Failed!");
    }
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (PLAT_TcSetAttr(STDIN_FILENO, TCSAFLUSH, &t) != 0) {
        LOGT("Set Attributes Second Failed!");
    }
    std::memset(g_szAnswer, 0, sizeof g_szAnswer);
    UPDATE_ReadAnswer(g_szAnswer);
    if (bSaved) {
        (void)PLAT_TcSetAttr(STDIN_FILENO, TCSANOW, &saved);
    }
    g_szAnswer[UPDATE_ANSWER_LEN - 1] = '\0';
    return std::strcmp(g_szAnswer, "yes") == 0 || std::strcmp(g_szAnswer, "y") == 0 ? 0 : -1;
}
