# Peer connections, transfer statistics, send queues, message writers and
# block transfer of the streaming core.
add_library(devicelib_peers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/prj/src/speer_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prj/src/speer_conn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prj/src/speer_stat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prj/src/speer_sendq.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prj/src/speer_msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prj/src/speer_block.cpp
)
target_include_directories(devicelib_peers PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(devicelib_peers PUBLIC devicelib psocket)
