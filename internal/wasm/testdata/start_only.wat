;; Exports "_start", which traps, and no "_initialize"; handle answers "h".
(module
  (memory (export "memory") 1)
  (data (i32.const 0) "h")
  (func (export "_start") (unreachable))
  (func (export "alloc") (param i32) (result i32) (i32.const 64))
  (func (export "handle") (param i32 i32) (result i64) (i64.const 1)))
