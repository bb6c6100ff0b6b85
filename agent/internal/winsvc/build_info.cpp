#include "agent/internal/winsvc/build_info.hpp"

#ifndef QM_DEFAULT_PORTAL_URL
#error "QM_DEFAULT_PORTAL_URL must be defined by the build"
#endif
#ifndef QM_MAKER_DOMAIN
#error "QM_MAKER_DOMAIN must be defined by the build"
#endif

namespace quillowmar::winsvc {

std::string_view DefaultPortalURL() { return QM_DEFAULT_PORTAL_URL; }
std::string_view MakerDomain() { return QM_MAKER_DOMAIN; }

}  // namespace quillowmar::winsvc
