;; Work the deadline must cut short, chosen by the verb's one letter, over a
;; region of the payload's number of bytes (memory grows to hold it): "s"
;; spins on a branch, "f" fills the region, "c" copies it one byte up, "r"
;; fills it with random bytes, "w" writes it as a list of empty iovecs to
;; standard output; each for ever. It tells the broker first (capability
;; "test", operation "busy"), so a caller knows the work has begun.
(module
  (import "env" "host_call" (func $host_call (param i32 i32 i32 i32 i32 i32) (result i64)))
  (import "wasi_snapshot_preview1" "random_get" (func $random_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory 1)
  (data (i32.const 16) "testbusy")
  (global $heap (mut i32) (i32.const 1024))
  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $heap))
    (global.set $heap (i32.add (global.get $heap) (local.get $n)))
    (local.get $p))
  ;; The decimal number at p: {"verb":"x","payload":N} holds it at 22.
  (func $number (param $p i32) (result i32)
    (local $n i32) (local $c i32)
    (block $done
      (loop $digit
        (local.set $c (i32.sub (i32.load8_u (local.get $p)) (i32.const 48)))
        (br_if $done (i32.gt_u (local.get $c) (i32.const 9)))
        (local.set $n (i32.add (i32.mul (local.get $n) (i32.const 10)) (local.get $c)))
        (local.set $p (i32.add (local.get $p) (i32.const 1)))
        (br $digit)))
    (local.get $n))
  (func (export "handle") (param $p i32) (param $len i32) (result i64)
    (local $verb i32) (local $n i32)
    (local.set $verb (i32.load8_u (i32.add (local.get $p) (i32.const 9))))
    (local.set $n (call $number (i32.add (local.get $p) (i32.const 22))))
    (if (i32.lt_s (memory.grow (i32.add (i32.shr_u (local.get $n) (i32.const 16)) (i32.const 1))) (i32.const 0))
      (then unreachable))
    (drop (call $host_call (i32.const 16) (i32.const 4) (i32.const 20) (i32.const 4) (i32.const 0) (i32.const 0)))
    (loop $forever
      (if (i32.eq (local.get $verb) (i32.const 102))  ;; f
        (then (memory.fill (i32.const 65536) (i32.const 85) (local.get $n))))
      (if (i32.eq (local.get $verb) (i32.const 99))  ;; c
        (then (memory.copy (i32.const 65537) (i32.const 65536) (i32.sub (local.get $n) (i32.const 1)))))
      (if (i32.eq (local.get $verb) (i32.const 114))  ;; r
        (then (drop (call $random_get (i32.const 65536) (local.get $n)))))
      (if (i32.eq (local.get $verb) (i32.const 119))  ;; w
        (then (drop (call $fd_write (i32.const 1) (i32.const 65536) (i32.shr_u (local.get $n) (i32.const 3))
                                    (i32.const 8)))))
      (br $forever))
    (i64.const 0)))
