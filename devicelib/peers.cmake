# Peer connections, transfer statistics, send queues, message writers and
# block transfer of the streaming core.
set(DEVICELIB_PEERS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/prj/src/speer_codec.cpp
)
add_library(devicelib_peers STATIC ${DEVICELIB_PEERS_SOURCES})
target_include_directories(devicelib_peers PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
