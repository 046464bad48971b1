/*
 * Builds the station's parts and gives those that need it one shared bridge registry.
 */
#include "platform/linux/linuxbackend.h"

namespace lnx
{

LinuxBackend::LinuxBackend(SystemRoots roots)
    : m_io(roots, &m_registry), m_tree(roots, std::make_unique<UdevLister>()), m_volumes(roots),
      m_formatter(roots, &m_registry), m_preloader(roots, &m_registry)
{
}

} // namespace lnx
