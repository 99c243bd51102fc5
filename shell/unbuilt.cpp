// The doors this build left out answer with an error instead of a link failure.
#include "shell/kit.h"

namespace rq::shell {

#ifdef RQ_SHELL_NO_WINDOW
Status RunWindow(const Options&) { return Fail("desktop window not built"); }
#endif

#ifdef RQ_SHELL_NO_SERVE
Status Serve(const Options&, const ServeOptions&) { return Fail("browser mode not built"); }
#endif

}  // namespace rq::shell
