# What a unity build (QUARNEL_UNITY, cmake/Quarnel.cmake) compiles one source
# at a time (paths relative to the root): sources that define a name of their
# own file scope that another source of their target defines too, and targets
# where most sources do. Listing one here keeps its file as its engineer
# wrote it; a new clash fails the build naming both definitions.
set(QUARNEL_UNITY_ALONE
  # GCC 12 takes a variant inlined from a batch's other sources for
  # uninitialised.
  internal/billing/periods_store.cc
  # Its `using nlohmann::json` would hide the project's json:: from the
  # sources after it.
  internal/hosting/shape_test.cc
  # Names of their own file scope that another source defines too.
  agent/agent_update_test.cc
  agent/loop_capacity.cc
  agent/package_services.cc
  internal/compute/provisioning.cc
  internal/fleet/nodes_api.cc
  internal/http/inline_test.cc
  internal/jobs/store_resolution.cc
  internal/mail/notify_test.cc
  internal/orgs/login_users_test.cc
  internal/planchange/attempt.cc
  internal/placement/roles_api.cc
  internal/store/migrations_test.cc
  tests/commercial/plans_test.cc
  tests/commercial/provider_accounts_test.cc
  tests/commercial/sale_test.cc
  tests/compute/operations_e2e_test.cc)
set(QUARNEL_UNITY_APART
  bench_cloud
  bench_commercial
  # Each route group has its own reply records and little helpers of the
  # same names (ListReply, writeDone, sortKey).
  quarnel_commercial
  commercial_api_test
  # Most of its sources say `using nlohmann::json`, hiding the project's json::.
  compute_test)

function(quarnel_unity_alone)
  foreach(src ${QUARNEL_UNITY_ALONE})
    get_filename_component(dir ${QUARNEL_ROOT}/${src} DIRECTORY)
    set_source_files_properties(${QUARNEL_ROOT}/${src} DIRECTORY ${dir}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  foreach(target ${QUARNEL_UNITY_APART})
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endforeach()
endfunction()
