# A replicated box or player: its state as the host (a box) or its owner (a player) sends it,
# unreliably, 20 times a second; the count of states heard.
extends Spatial

var updates = 0

remote func s(p, r):
	translation = p
	rotation = r
	updates += 1
