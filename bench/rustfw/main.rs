//! A small firmware for the benchmarks: a byte-code machine with a large `match`, devices
//! behind trait objects, reports through `core::fmt`, and panics on bad input. Built for
//! Cortex-M (thumbv7em-none-eabihf) and bare AArch64 (aarch64-unknown-none).
#![no_std]
#![no_main]

use core::fmt::{self, Write};
use core::panic::PanicInfo;

// ---- Start-up ----------------------------------------------------------------------------

#[cfg(target_arch = "arm")]
core::arch::global_asm!(
    ".section .vectors, \"a\"",
    ".word _stack_top",
    ".word reset",
    ".word fault",
    ".word fault",
    ".rept 11",
    ".word fault",
    ".endr",
    ".word tick",
);

#[cfg(target_arch = "aarch64")]
core::arch::global_asm!(
    ".section .text.start, \"ax\"",
    ".global _start",
    "_start:",
    "  ldr x0, =_stack_top",
    "  mov sp, x0",
    "  bl reset",
    "1: wfe",
    "  b 1b",
);

const UART: *mut u32 = 0x4000_1000 as *mut u32;
const TIMER: *mut u32 = 0x4000_2000 as *mut u32;
const SENSOR: *const u32 = 0x4000_3000 as *const u32;

static mut TICKS: u32 = 0;
static mut PROGRAM: [u8; 64] = [
    1, 7, 1, 5, 3, 1, 2, 4, 9, 0, 1, 3, 12, 14, 2, 6, 1, 1, 17, 18, 19, 20, 21, 22, 23, 5, 8, 10,
    11, 13, 15, 16, 24, 25, 26, 27, 28, 29, 30, 31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0,
];

#[no_mangle]
pub extern "C" fn reset() -> ! {
    let mut uart = Uart;
    let _ = writeln!(uart, "boot {}", env_name());
    let mut devices = Devices::new();
    let mut vm = Machine::new();
    loop {
        let program = unsafe { &*core::ptr::addr_of!(PROGRAM) };
        match vm.run(program, &mut devices) {
            Ok(v) => {
                let _ = writeln!(uart, "result {} after {} steps", v, vm.steps);
            }
            Err(e) => {
                let _ = writeln!(uart, "error {:?} at {:#x}", e, vm.pc);
            }
        }
        report(&mut uart, &devices);
        let stats = Stats::of(&vm.stack[..vm.sp]);
        let _ = writeln!(uart, "{:?}", stats);
        vm.reset();
    }
}

#[no_mangle]
pub extern "C" fn tick() {
    unsafe {
        TICKS = TICKS.wrapping_add(1);
        if TICKS % 1000 == 0 {
            let _ = write!(Uart, "t{}\n", TICKS / 1000);
        }
    }
}

#[no_mangle]
pub extern "C" fn fault() -> ! {
    panic!("fault at tick {}", unsafe { TICKS });
}

fn env_name() -> &'static str {
    if cfg!(target_arch = "arm") {
        "cortex-m"
    } else {
        "aarch64"
    }
}

#[panic_handler]
fn on_panic(info: &PanicInfo) -> ! {
    let mut uart = Uart;
    let _ = writeln!(uart, "panic: {}", info);
    loop {
        unsafe { core::ptr::write_volatile(TIMER, 0) };
    }
}

// ---- Output -------------------------------------------------------------------------------

struct Uart;

impl Write for Uart {
    fn write_str(&mut self, s: &str) -> fmt::Result {
        for b in s.bytes() {
            unsafe { core::ptr::write_volatile(UART, b as u32) };
        }
        Ok(())
    }
}

// ---- Devices behind trait objects ---------------------------------------------------------

trait Device {
    fn name(&self) -> &'static str;
    fn read(&mut self, reg: u8) -> i32;
    fn write(&mut self, reg: u8, value: i32) -> Result<(), Fault>;
    fn describe(&self, out: &mut dyn Write) -> fmt::Result {
        write!(out, "{}", self.name())
    }
}

struct Sensor {
    scale: i32,
    last: i32,
}

impl Device for Sensor {
    fn name(&self) -> &'static str {
        "sensor"
    }
    fn read(&mut self, reg: u8) -> i32 {
        let raw = unsafe { core::ptr::read_volatile(SENSOR.add(reg as usize & 3)) } as i32;
        self.last = raw * self.scale / 16;
        self.last
    }
    fn write(&mut self, reg: u8, value: i32) -> Result<(), Fault> {
        match reg {
            0 => self.scale = value,
            _ => return Err(Fault::ReadOnly(reg)),
        }
        Ok(())
    }
    fn describe(&self, out: &mut dyn Write) -> fmt::Result {
        write!(out, "sensor x{} last={}", self.scale, self.last)
    }
}

struct Timer {
    period: u32,
}

impl Device for Timer {
    fn name(&self) -> &'static str {
        "timer"
    }
    fn read(&mut self, _reg: u8) -> i32 {
        unsafe { TICKS as i32 }
    }
    fn write(&mut self, reg: u8, value: i32) -> Result<(), Fault> {
        if value < 0 {
            return Err(Fault::Range(value));
        }
        self.period = value as u32;
        unsafe { core::ptr::write_volatile(TIMER.add(reg as usize & 1), self.period) };
        Ok(())
    }
}

struct Ring {
    data: [i32; 8],
    head: usize,
}

impl Device for Ring {
    fn name(&self) -> &'static str {
        "ring"
    }
    fn read(&mut self, reg: u8) -> i32 {
        self.data[(self.head + reg as usize) % self.data.len()]
    }
    fn write(&mut self, _reg: u8, value: i32) -> Result<(), Fault> {
        self.head = (self.head + 1) % self.data.len();
        self.data[self.head] = value;
        Ok(())
    }
}

struct Devices {
    sensor: Sensor,
    timer: Timer,
    ring: Ring,
}

impl Devices {
    fn new() -> Self {
        Devices { sensor: Sensor { scale: 16, last: 0 }, timer: Timer { period: 100 }, ring: Ring { data: [0; 8], head: 0 } }
    }
    fn get(&mut self, id: u8) -> Option<&mut dyn Device> {
        match id {
            0 => Some(&mut self.sensor),
            1 => Some(&mut self.timer),
            2 => Some(&mut self.ring),
            _ => None,
        }
    }
}

#[inline(never)]
fn report(out: &mut dyn Write, devices: &Devices) {
    let list: [&dyn Device; 3] = [&devices.sensor, &devices.timer, &devices.ring];
    for (i, d) in list.iter().enumerate() {
        let _ = write!(out, "[{}] ", i);
        let _ = d.describe(out);
        let _ = out.write_char('\n');
    }
}

// ---- The machine --------------------------------------------------------------------------

#[derive(Debug, Clone, Copy, PartialEq)]
enum Fault {
    StackOverflow,
    StackUnderflow,
    DivideByZero,
    BadOpcode(u8),
    BadDevice(u8),
    ReadOnly(u8),
    Range(i32),
    StepLimit,
}

#[derive(Debug)]
#[allow(dead_code)] // read by the derived Debug only
struct Stats {
    count: usize,
    min: i32,
    max: i32,
    sum: i64,
}

impl Stats {
    #[inline(never)]
    fn of(values: &[i32]) -> Stats {
        let mut s = Stats { count: values.len(), min: i32::MAX, max: i32::MIN, sum: 0 };
        for &v in values {
            s.min = s.min.min(v);
            s.max = s.max.max(v);
            s.sum += v as i64;
        }
        s
    }
}

struct Machine {
    stack: [i32; 16],
    sp: usize,
    pc: usize,
    steps: u32,
    acc: i32,
}

impl Machine {
    fn new() -> Self {
        Machine { stack: [0; 16], sp: 0, pc: 0, steps: 0, acc: 0 }
    }

    fn reset(&mut self) {
        *self = Machine::new();
    }

    fn push(&mut self, v: i32) -> Result<(), Fault> {
        if self.sp == self.stack.len() {
            return Err(Fault::StackOverflow);
        }
        self.stack[self.sp] = v;
        self.sp += 1;
        Ok(())
    }

    fn pop(&mut self) -> Result<i32, Fault> {
        if self.sp == 0 {
            return Err(Fault::StackUnderflow);
        }
        self.sp -= 1;
        Ok(self.stack[self.sp])
    }

    fn binary(&mut self, op: u8) -> Result<(), Fault> {
        let b = self.pop()?;
        let a = self.pop()?;
        let r = match op {
            3 => a.wrapping_add(b),
            4 => a.wrapping_sub(b),
            5 => a.wrapping_mul(b),
            6 => a.checked_div(b).ok_or(Fault::DivideByZero)?,
            7 => a.checked_rem(b).ok_or(Fault::DivideByZero)?,
            8 => a & b,
            9 => a | b,
            10 => a ^ b,
            11 => a.wrapping_shl(b as u32),
            12 => a.wrapping_shr(b as u32),
            13 => (a < b) as i32,
            14 => (a == b) as i32,
            15 => a.max(b),
            16 => a.min(b),
            _ => return Err(Fault::BadOpcode(op)),
        };
        self.push(r)
    }

    fn run(&mut self, code: &[u8], devices: &mut Devices) -> Result<i32, Fault> {
        loop {
            self.steps += 1;
            if self.steps > 10_000 {
                return Err(Fault::StepLimit);
            }
            let op = code[self.pc];
            self.pc += 1;
            match op {
                0 => return self.pop(),
                1 => {
                    let v = code[self.pc] as i32;
                    self.pc += 1;
                    self.push(v)?;
                }
                2 => {
                    let v = self.pop()?;
                    self.push(v)?;
                    self.push(v)?;
                }
                3..=16 => self.binary(op)?,
                17 => {
                    let v = self.pop()?;
                    self.push(v.wrapping_neg())?;
                }
                18 => {
                    let v = self.pop()?;
                    self.push(v.abs())?;
                }
                19 => {
                    let id = code[self.pc];
                    let reg = code[self.pc + 1];
                    self.pc += 2;
                    let d = devices.get(id).ok_or(Fault::BadDevice(id))?;
                    let v = d.read(reg);
                    self.push(v)?;
                }
                20 => {
                    let id = code[self.pc];
                    let reg = code[self.pc + 1];
                    self.pc += 2;
                    let v = self.pop()?;
                    devices.get(id).ok_or(Fault::BadDevice(id))?.write(reg, v)?;
                }
                21 => {
                    let target = code[self.pc] as usize;
                    self.pc = target;
                }
                22 => {
                    let target = code[self.pc] as usize;
                    self.pc += 1;
                    if self.pop()? != 0 {
                        self.pc = target;
                    }
                }
                23 => self.acc = self.pop()?,
                24 => self.push(self.acc)?,
                25 => {
                    let a = self.pop()?;
                    let b = self.pop()?;
                    self.push(a)?;
                    self.push(b)?;
                }
                26 => {
                    let n = self.pop()? as usize;
                    let v = self.stack[self.sp - 1 - n];
                    self.push(v)?;
                }
                27 => {
                    let v = self.pop()?;
                    let mut uart = Uart;
                    let _ = writeln!(uart, "out {}", v);
                }
                28 => {
                    let v = self.pop()?;
                    self.push(isqrt(v as u32) as i32)?;
                }
                29 => {
                    let v = self.pop()?;
                    self.push(crc8(&v.to_le_bytes()) as i32)?;
                }
                30 => {
                    let v = self.pop()?;
                    assert!(v >= 0, "negative count {}", v);
                    self.push(v.count_ones() as i32)?;
                }
                31 => {
                    let v = self.pop()?;
                    let pct = Percent::new(v).expect("percentage out of range");
                    let mut uart = Uart;
                    let _ = writeln!(uart, "{}", pct);
                }
                _ => return Err(Fault::BadOpcode(op)),
            }
        }
    }
}

#[inline(never)]
fn isqrt(v: u32) -> u32 {
    let mut x = v;
    let mut y = (x + 1) / 2;
    while y < x {
        x = y;
        y = (x + v / x) / 2;
    }
    x
}

#[inline(never)]
fn crc8(bytes: &[u8]) -> u8 {
    let mut crc = 0u8;
    for &b in bytes {
        crc ^= b;
        for _ in 0..8 {
            crc = if crc & 0x80 != 0 { (crc << 1) ^ 0x07 } else { crc << 1 };
        }
    }
    crc
}

struct Percent(u8);

impl Percent {
    fn new(v: i32) -> Option<Percent> {
        if (0..=100).contains(&v) {
            Some(Percent(v as u8))
        } else {
            None
        }
    }
}

impl fmt::Display for Percent {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{:>3}%", self.0)
    }
}
