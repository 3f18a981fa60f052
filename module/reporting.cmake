# Event messages, outputs and the socket client in vexa_module need the generated
# schemas and the hash-database code.
target_link_libraries(vexa_module PUBLIC vexa_proto vexa_hashdb)
