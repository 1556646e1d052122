// The instance matrix of a vertex group. Where every vertex of the group belongs to one instance
// (a software rasterizer shades one instance's vertices at a time), the group reads the matrix
// once for all its vertices; read vertex by vertex, a software rasterizer loads each vertex's
// copy of the same sixteen floats on its own, which costs it more than the rest of the vertex.
#if defined(GL_ARB_shader_ballot) && defined(GL_ARB_shader_group_vote)
bool OneInstanceInGroup(uint instance) { return allInvocationsARB(instance == readFirstInvocationARB(instance)); }
uint GroupInstance(uint instance) { return readFirstInvocationARB(instance); }
#else
bool OneInstanceInGroup(uint instance) { return false; }
uint GroupInstance(uint instance) { return instance; }
#endif
