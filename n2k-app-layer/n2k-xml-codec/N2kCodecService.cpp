#include "N2kCodecService.h"

#include "ApplicationServices.h"
#include "Configuration.h"
#include "N2kXmlCodec.h"
#include "N2kXmlRegistry.h"

namespace N2kCodecService {

namespace {

N2kXmlCodec* create()
{
    N2kXmlCodec* codec = new N2kXmlCodec;
    // The registry files go where the handle and in/out nodes read them: the
    // unit's configuration directory (CORVANE_CONF).
    codec->setRegistry(new N2kDeviceRegistry(Configuration::getConfDir()));
    return codec;
}

void destroy(N2kXmlParser*, N2kXmlCodec* codec)
{
    if (!codec)
        return;
    delete codec->registry();
    delete codec;
}

} // namespace

void install()
{
    ApplicationServices::Hooks hooks = ApplicationServices::get();
    hooks.n2kCodecCreate = create;
    hooks.n2kDelete = destroy;
    ApplicationServices::set(hooks);
}

} // namespace N2kCodecService
