#include "ApplicationServices.h"

#include "application_logger/ApplicationLogger.h"
#include "utils/system/EngineRunFlag.h"

#include <fstream>
#include <json/json.h>

namespace ApplicationServices {

namespace {

Hooks g_hooks;

// ---- Stand-in deployer ---------------------------------------------------------
// Used while no node engine is plugged in: it accepts only a graph it can
// build without node kinds (none at all), so a topology is never reported
// deployed with its nodes silently missing.

DeployStatus g_status = IDLE;
std::string g_path;

void standInCreate(const std::string& path)
{
    g_path = path;
    g_status = IDLE;
}

void setStatus(DeployStatus status)
{
    g_status = status;
    EngineRunFlag::set(status == RUNNING);
}

void standInDeploy()
{
    setStatus(DEPLOYING);
    std::ifstream file(g_path);
    if (!file) {
        Log << "Deployer: cannot open " << g_path << ", empty graph" << std::endl;
        setStatus(DEPLOYED);
        return;
    }
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, file, &root, &errors)) {
        Log << "Deployer: ERROR, " << g_path << " is not valid JSON: " << errors << std::endl;
        setStatus(ERROR);
        return;
    }
    if (!root.isArray()) {
        Log << "Deployer: ERROR, " << g_path << " is not a JSON array" << std::endl;
        setStatus(ERROR);
        return;
    }
    for (const Json::Value& element : root) {
        const Json::Value type = element.isObject() ? element["type"] : Json::Value();
        Log << "Deployer: ERROR, no node engine to make \"" << (type.isString() ? type.asString() : "?") << "\""
            << std::endl;
        setStatus(ERROR);
        return;
    }
    setStatus(DEPLOYED);
}

DeployStatus standInStatus() { return g_status; }
void standInStart() { setStatus(RUNNING); }
void standInStop() { setStatus(STOPPED); }
void standInUndeploy() { setStatus(UNDEPLOYED); }
void standInDestroy() { setStatus(IDLE); }

void fillDeployer(Hooks& hooks)
{
    if (hooks.deployerCreate && hooks.deployerDeploy && hooks.deployerStatus && hooks.deployerStart
        && hooks.deployerStop && hooks.deployerUndeploy && hooks.deployerDestroy)
        return;
    hooks.deployerCreate = standInCreate;
    hooks.deployerDeploy = standInDeploy;
    hooks.deployerStatus = standInStatus;
    hooks.deployerStart = standInStart;
    hooks.deployerStop = standInStop;
    hooks.deployerUndeploy = standInUndeploy;
    hooks.deployerDestroy = standInDestroy;
}

struct Init {
    Init() { fillDeployer(g_hooks); }
} g_init;

} // namespace

void set(const Hooks& hooks)
{
    g_hooks = hooks;
    fillDeployer(g_hooks);
}

const Hooks& get() { return g_hooks; }

} // namespace ApplicationServices
