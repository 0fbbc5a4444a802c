# The UDP search wrapper over the device library (sdk2/zlmapi).
list(APPEND ZLM_SDK_SOURCES ${CMAKE_CURRENT_LIST_DIR}/TUdpsCustom.cpp)
list(APPEND ZLM_SDK_SOURCES ${CMAKE_CURRENT_LIST_DIR}/TUdps.cpp)
