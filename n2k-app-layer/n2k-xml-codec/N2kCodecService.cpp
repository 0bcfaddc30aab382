#include "N2kCodecService.h"

#include "ApplicationServices.h"
#include "N2kXmlCodec.h"
#include "N2kXmlRegistry.h"

namespace N2kCodecService {

namespace {

N2kXmlCodec* create()
{
    N2kXmlCodec* codec = new N2kXmlCodec;
    codec->setRegistry(new N2kDeviceRegistry(N2kDeviceRegistry::defaultDirectory()));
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
