// The client frame and the connection.
#include "client/client.h"

client_static cls;
client_state cl;
centity cl_entities[MAX_EDICTS];
entity_state cl_parse_entities[MAX_PARSE_ENTITIES];
