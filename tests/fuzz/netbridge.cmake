# The network worker's parsers of outside input: vhost-user messages, guest rings and packets, and the
# network description of the control exchange.
orq_add_fuzzer(netbridge-messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/netbridge-messages.cpp LIBS orq_netbridge_harness)
orq_add_fuzzer(netbridge-rings SOURCES ${CMAKE_CURRENT_LIST_DIR}/netbridge-rings.cpp LIBS orq_netbridge_harness)
orq_add_fuzzer(netbridge-plist SOURCES ${CMAKE_CURRENT_LIST_DIR}/netbridge-plist.cpp LIBS orq_netbridge)
# The length-prefixed read of that description from the control socket.
orq_add_fuzzer(netbridge-control-read SOURCES ${CMAKE_CURRENT_LIST_DIR}/netbridge-control-read.cpp LIBS orq_netbridge)
