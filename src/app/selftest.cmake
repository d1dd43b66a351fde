# The offline self-test, part of the program's library.
target_sources(vk_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/selftest.cpp ${CMAKE_CURRENT_LIST_DIR}/selftest_checks.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/selftest_live.cpp ${CMAKE_CURRENT_LIST_DIR}/selftest_ws.cpp)
find_package(OpenSSL REQUIRED)
target_link_libraries(vk_app PUBLIC OpenSSL::Crypto)
