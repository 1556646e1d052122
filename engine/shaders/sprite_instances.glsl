// One batched sprite: its quad's matrices, its flip-book cell and the rest of its look (the lit
// program's vertex stage places the quad, its fragment stage reads the look).
struct SpriteInstance {
    mat4 model;
    mat4 prev;
    vec4 uv;       // the cell's scale (xy) and offset (zw)
    vec4 clamp;    // the cell's rectangle, read inside
    vec4 color;    // colour and alpha
    vec4 params;   // x: unlit brightness (0: lit)
};
layout(std430, binding = 11) readonly buffer SpriteInstances { SpriteInstance uSprites[]; };
