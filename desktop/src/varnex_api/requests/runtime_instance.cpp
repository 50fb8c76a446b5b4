/*
 * Gets a gateway from the service and records it in the settings store and the .env file, one
 * allocation at a time. Each call turns its arguments into a key. If the allocation under way has
 * the same key, the call waits for that result; otherwise it takes the run lock, publishes itself
 * as the one under way and does the work. Waiters receive failures just as they receive gateways.
 * Results are not kept afterwards, so a later call with the same arguments allocates again.
 */
#include "desktop/src/varnex_api/requests/runtime_instance.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/utils/runtime_records.h"
#include "desktop/src/utils/store.h"

namespace varnex::desktop::varnex_api::requests {

using utils::AppHandle;

namespace {

// The allocation under way, so that a caller with the same arguments can take its result.
struct InFlight {
  std::string key;
  // Set once, when the allocation has ended either way. Waiters hold the entry through a shared
  // pointer, so it outlives its removal from the gate.
  tasks::OneShot<Result<GatewayResponseData>> result;
};

// Two locks, because `run` is held across network and file work, while `mutex` is held just long
// enough to read or replace `in_flight`. `mutex` may be taken while holding `run`, never the other
// way round.
struct AllocationGate {
  std::mutex run;  // held for a whole allocation: store and .env are written by one allocation at a time
  std::mutex mutex;
  std::shared_ptr<InFlight> in_flight;
};

AllocationGate& gate() {
  static AllocationGate g;
  return g;
}

// The caller must hold the gate's `run` lock. The connection token goes into the .env entries
// alone, not into the store or the log lines here.
Result<GatewayResponseData> allocate(const AppHandle& app, const std::string& token,
                                     const std::optional<std::string>& owner_user_id, const std::string& instance_name,
                                     const std::string& docker_image_id, bool is_gpu, const GatewayService& service) {
  VLOG_INFO(kRuntimeInstanceLogTarget, "Creating gateway for instance: {}", instance_name);
  auto gateway = request_gateway(token, instance_name, docker_image_id, is_gpu, app, service);
  if (!gateway) return gateway;
  const auto& data = *gateway;
  VLOG_INFO(kRuntimeInstanceLogTarget, "Gateway obtained - Connection ID: {}", data.connection_id);
  VLOG_INFO(kRuntimeInstanceLogTarget, "Gateway URL: {}", data.gateway_url);

  // Written after any sign-out wipe under way has ended, never before one of its late removals.
  const auto records = utils::lock_runtime_records();
  // The records lock was taken after the service had answered, so nobody waits for it during the
  // network call. It is held to the end of the function and covers both the store and .env.
  if (auto s = utils::store_set(app, "connection_id", data.connection_id); !s) return err(s.error());
  if (owner_user_id) {
    if (auto s = utils::store_set(app, "gateway_owner_user_id", *owner_user_id); !s) return err(s.error());
    VLOG_INFO(kRuntimeInstanceLogTarget, "Gateway owner user_id saved: {}", *owner_user_id);
  }
  nlohmann::json params = {{"instance_name", instance_name}, {"docker_image_id", docker_image_id}, {"is_gpu", is_gpu}};
  if (auto s = utils::store_set(app, "gateway_params", std::move(params)); !s) return err(s.error());
  VLOG_INFO(kRuntimeInstanceLogTarget, "Gateway parameters saved");

  utils::EnvEntries entries = {
      {"VARNEX_LOCAL_RUNTIME_IMAGE", docker_image_id},
      {"CONNECTION_ID", data.connection_id},
      {"CONNECTION_TOKEN", data.connection_token},
      {"GATEWAY_URL", data.gateway_url},
      {"ORCHESTRATOR_IMAGE", data.orchestrator_image},
      {"IMAGE_REGISTRY", data.image_registry},
      {"MACHINE_ID", data.machine_id},
      {"OS_TYPE", "windows"},
  };
  if (owner_user_id) entries.emplace_back("CONNECTION_OWNER_USER_ID", *owner_user_id);
  if (auto s = utils::write_env_file(utils::env_file_path(), entries); !s) return err(s.error());
  VLOG_INFO(kRuntimeInstanceLogTarget, "✓ Gateway created and .env written successfully");
  return gateway;
}

}  // namespace

Result<GatewayResponseData> create_runtime_instance(const AppHandle& app, const std::string& token,
                                                    const std::optional<std::string>& owner_user_id,
                                                    const std::string& instance_name,
                                                    const std::string& docker_image_id, bool is_gpu) {
  return create_runtime_instance(app, token, owner_user_id, instance_name, docker_image_id, is_gpu,
                                 GatewayService::process());
}

Result<GatewayResponseData> create_runtime_instance(const AppHandle& app, const std::string& token,
                                                    const std::optional<std::string>& owner_user_id,
                                                    const std::string& instance_name,
                                                    const std::string& docker_image_id, bool is_gpu,
                                                    const GatewayService& service) {
  // Kept in memory only; the token is part of it so that another user's call never takes this user's gateway.
  const nlohmann::json key_parts = {token, owner_user_id ? nlohmann::json(*owner_user_id) : nlohmann::json(),
                                    instance_name, docker_image_id, is_gpu};
  // The array form keeps the fields apart, so "a","bc" and "ab","c" give different keys, and a
  // missing owner (null) differs from an empty one. Text that is not UTF-8 is replaced, as dump
  // would otherwise throw.
  const std::string key = key_parts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto& g = gate();
  {
    std::unique_lock lock(g.mutex);
    if (g.in_flight && g.in_flight->key == key) {
      auto running = g.in_flight;
      // Released before the wait: the running allocation needs this mutex to clear its entry
      // before it sets the result, so waiting with it held would never end.
      lock.unlock();
      VLOG_INFO(kRuntimeInstanceLogTarget, "Gateway for instance {} is already being created; waiting for it",
                instance_name);
      // The allocation under way is bounded by its own time limits, so this wait ends.
      return running->result.wait();
    }
  }
  std::lock_guard run(g.run);
  auto mine = std::make_shared<InFlight>();
  mine->key = key;
  {
    std::lock_guard lock(g.mutex);
    // Published only once `run` is held, so `in_flight` names the allocation that is really
    // running and not one still queued.
    g.in_flight = mine;
  }
  auto result = allocate(app, token, owner_user_id, instance_name, docker_image_id, is_gpu, service);
  {
    std::lock_guard lock(g.mutex);
    if (g.in_flight == mine) g.in_flight.reset();
  }
  // The entry is cleared first: callers that already hold it get this result, and later ones start
  // an allocation of their own.
  mine->result.set(result);
  return result;
}

}  // namespace varnex::desktop::varnex_api::requests
