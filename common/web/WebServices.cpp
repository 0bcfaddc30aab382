#include "web/WebServices.h"

#include "ApplicationServices.h"
#include "nodes/probe/ThreadProbes.h"
#include "web/GraphsPages.h"
#include "web/LiveCurves.h"
#include "web/WSServer.h"
#include "web/WebHooks.h"

#include <algorithm>
#include <vector>

namespace WebServices {

void installWebHooks()
{
    WebHooks::Ws ws;
    ws.publishVarChanged = &WSServer::publishVarChanged;
    ws.publishNodeDataChanged = &WSServer::publishNodeDataChanged;
    ws.publishUCDataChanged = &WSServer::publishUCDataChanged;
    ws.publishCurveChanged = &WSServer::publishCurveChanged;
    ws.probePublish = &WSServer::probePublish;
    ws.hyperionPublish = &WSServer::hyperionPublish;
    ws.publish = &WSServer::publish;
    WebHooks::setWs(ws);

    WebHooks::GraphPages pages;
    pages.toJson = &GraphsPages::toJson;
    pages.createPage = [](const Json::Value& request, Json::Value& page) {
        return GraphsPages::createPage(request, page);
    };
    pages.hasPage = [](const std::string& name) { return !GraphsPages::getPageJson(name).isNull(); };
    pages.updatePage = &GraphsPages::updatePage;
    pages.deletePage = &GraphsPages::deletePage;
    pages.possibleDurations = [] {
        std::vector<uint32_t> minutes;
        for (const auto& d : GraphsPages::getPossibleDurations())
            minutes.push_back(d.first);
        std::sort(minutes.begin(), minutes.end());
        Json::Value ret(Json::arrayValue);
        for (uint32_t m : minutes)
            ret.append(m);
        return ret;
    };
    WebHooks::setGraphPages(pages);

    WebHooks::Curves curves;
    curves.create = &LiveCurves::create;
    curves.destroy = &LiveCurves::destroy;
    curves.allCurvesJson = [] { return LiveCurves::getCurvesJson(); };
    curves.nodeCurvesJson = [](NodeBase* node) { return LiveCurves::getCurvesJson(node); };
    WebHooks::setCurves(curves);
}

void fillApplicationHooks(ApplicationServices::Hooks& hooks)
{
    hooks.graphsPagesCreate = &GraphsPages::create;
    hooks.graphsPagesDestroy = &GraphsPages::destroy;
    hooks.probesCreate = &ThreadProbes::create;
    hooks.probesDestroy = &ThreadProbes::destroy;
    hooks.wsServerCreate = &WSServer::create;
    hooks.wsServerStop = &WSServer::stop;
    hooks.wsServerDestroy = &WSServer::destroy;
}

} // namespace WebServices
